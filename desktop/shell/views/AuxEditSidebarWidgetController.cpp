/*
 * Supplies the widget operations an editor sidebar's logic asks for: whether its stack is placed
 * or visible, which rows it holds, and how to replace them. View references are turned into
 * QWidget pointers on the way in and back on the way out, keeping their order. Once the stack view
 * is deleted, the queries answer false or empty and setting rows does nothing.
 */
#include "desktop/shell/views/AuxEditSidebarWidgetController.h"

#include "desktop/shell/views/AuxiliaryEditHeaderRowController.h"

namespace kavrell {

namespace {

// The cast is unchecked, so each reference passed in must point to a QWidget.
std::vector<QWidget*> widgets(const std::vector<AuxViewRef>& views) {
  std::vector<QWidget*> result;
  for (AuxViewRef view : views) result.push_back(static_cast<QWidget*>(view));
  return result;
}

}  // namespace

AuxEditSidebarWidgetController::AuxEditSidebarWidgetController() : stackView_(new AuxEditStackView()) {}

AuxEditSidebarWidgetController::~AuxEditSidebarWidgetController() {
  // Owned here until a window took it.
  if (stackView_ && stackView_->parentWidget() == nullptr) delete stackView_.data();
}

bool AuxEditSidebarWidgetController::stackViewIsInWindow() const {
  // Having a parent counts as being in a window, even while nothing is shown.
  return stackView_ && stackView_->parentWidget() != nullptr;
}

bool AuxEditSidebarWidgetController::stackViewIsOnScreen() const { return stackView_ && stackView_->isVisible(); }

std::vector<AuxViewRef> AuxEditSidebarWidgetController::stackViewCentreViews() const {
  std::vector<AuxViewRef> views;
  if (!stackView_) return views;
  for (QWidget* row : stackView_->rows()) views.push_back(row);
  return views;
}

bool AuxEditSidebarWidgetController::viewHasSuperview(AuxViewRef view) const {
  return view != nullptr && static_cast<QWidget*>(view)->parentWidget() != nullptr;
}

void AuxEditSidebarWidgetController::setStackViewCentreViews(const std::vector<AuxViewRef>& views,
                                                             const std::vector<AuxViewRef>& fullWidthViews) {
  if (stackView_) stackView_->setRows(widgets(views), widgets(fullWidthViews));
}

AuxEditSidebarViewController::HeaderRef AuxEditSidebarWidgetController::makePlaceholderController(
    const std::string& nibName) {
  // The header needs a shared pointer to this sidebar, so a shared_ptr must already own it;
  // calling this from the constructor would fail.
  return std::make_shared<AuxiliaryEditHeaderRowController>(shared_from_this(), nibName);
}

}  // namespace kavrell
