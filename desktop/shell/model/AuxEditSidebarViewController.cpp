/*
 * Keeps a sidebar's stack of headers and their open editors in step with the IDs from
 * stackItemIDs. restack rebuilds controllers_ and the views; the closing and unsaved-changes
 * methods then work on controllers_.
 */
#include "desktop/shell/model/AuxEditSidebarViewController.h"

#include <algorithm>

#include "desktop/shell/model/AuxiliaryEditHeaderController.h"

namespace kavrell {

AuxEditSidebarViewController::~AuxEditSidebarViewController() = default;

AuxEditSidebarViewController::HeaderRef AuxEditSidebarViewController::emptyStackPlaceholderController() {
  // Made once and kept; without a nib name the result is null, and the next call asks again.
  if (!placeholder_) {
    if (auto nibName = emptyStackHeaderViewNibName()) placeholder_ = makePlaceholderController(*nibName);
  }
  return placeholder_;
}

AuxEditSidebarViewController::HeaderRef AuxEditSidebarViewController::makePlaceholderController(
    const std::string& nibName) {
  // shared_from_this needs the sidebar to be owned by a shared_ptr already.
  return std::make_shared<AuxiliaryEditHeaderController>(shared_from_this(), nibName);
}

void AuxEditSidebarViewController::restack() {
  if (!stackViewIsInWindow()) return;
  std::vector<HeaderRef> stacked;
  for (const std::string& itemID : stackItemIDs()) {
    // Reusing a header by item ID keeps its open editor and edits through a restack.
    auto reused = std::find_if(controllers_.begin(), controllers_.end(),
                               [&](const HeaderRef& header) { return header && header->itemID() == itemID; });
    HeaderRef header = reused != controllers_.end() ? *reused : makeHeaderControllerForItem(itemID);
    // A subclass that makes no header for an item it lists leaves the item out.
    if (header) stacked.push_back(std::move(header));
  }
  std::vector<AuxViewRef> views;
  for (const HeaderRef& header : stacked) {
    views.push_back(header->view());
    if (header->editing()) views.push_back(header->editView());
  }
  if (stacked.empty()) {
    if (HeaderRef placeholder = emptyStackPlaceholderController()) {
      stacked = {placeholder};
      views = {placeholder->view()};
    }
  }
  std::erase(views, nullptr);
  controllers_ = std::move(stacked);
  // Compares order as well as content; controllers_ is already updated by then.
  if (stackViewCentreViews() == views) return;
  std::vector<AuxViewRef> fullWidth;
  for (AuxViewRef view : views) {
    // Views without a superview are the newly added ones, so this is asked before the stack takes
    // them in.
    if (!viewHasSuperview(view)) fullWidth.push_back(view);
  }
  setStackViewCentreViews(views, fullWidth);
}

// Closes one editor per round and calls itself until none is open. closeEditor must therefore end
// editing(), or the same header is found again. A refusal answers false and leaves editors closed
// earlier closed.
void AuxEditSidebarViewController::closeAuxiliaryEditorsWithCompletionHandler(std::function<void(bool)> handler) {
  auto open = std::find_if(controllers_.begin(), controllers_.end(),
                           [](const HeaderRef& header) { return header->editing(); });
  if (open == controllers_.end()) {
    if (handler) handler(true);
    return;
  }
  HeaderRef header = *open;
  std::weak_ptr<AuxEditSidebarViewController> weak = weak_from_this();
  // The weak pointer lets the sidebar go while the question is pending; the handler then gets
  // false.
  header->closeEditorWithCompletionHandler([weak, header, handler](bool shouldClose) {
    auto self = weak.lock();
    if (!shouldClose || !self) {
      if (handler) handler(false);
      return;
    }
    header->closeEditor();
    self->closeAuxiliaryEditorsWithCompletionHandler(handler);
  });
}

bool AuxEditSidebarViewController::unsavedChanges() const {
  return std::any_of(controllers_.begin(), controllers_.end(),
                     [](const HeaderRef& header) { return header->documentEdited(); });
}

}  // namespace kavrell
