// AuxEditSidebarWidgetController: the Qt side of an editor sidebar: an
// AuxEditSidebarViewController whose stack view is an AuxEditStackView and whose header
// views (AuxViewRef) are QWidgets. The action and stack sidebars derive from it and
// list their items and make their headers; the window places stackView() in its right
// sidebar and gives the sidebar its undo pile.
//
// Ownership: made with std::make_shared (the headers keep a weak reference to it); owns
// its stack view until a parent widget takes it. GUI thread only.
#pragma once

#include <QPointer>

#include "desktop/shell/model/AuxEditSidebarViewController.h"
#include "desktop/shell/views/AuxEditStackView.h"

namespace kavrell {

class AuxEditSidebarWidgetController : public AuxEditSidebarViewController {
 public:
  AuxEditSidebarWidgetController();
  ~AuxEditSidebarWidgetController() override;

  AuxEditStackView* stackView() const { return stackView_; }

 protected:
  bool stackViewIsInWindow() const override;
  bool stackViewIsOnScreen() const override;
  std::vector<AuxViewRef> stackViewCentreViews() const override;
  bool viewHasSuperview(AuxViewRef view) const override;
  void setStackViewCentreViews(const std::vector<AuxViewRef>& views,
                               const std::vector<AuxViewRef>& fullWidthViews) override;
  // A header row named after the layout, with no title.
  HeaderRef makePlaceholderController(const std::string& nibName) override;

 private:
  QPointer<AuxEditStackView> stackView_;
};

}  // namespace kavrell
