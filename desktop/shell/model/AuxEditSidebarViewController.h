// AuxEditSidebarViewController: the base of the sidebars that stack the header rows of
// one archive's actions or stacks. restack rebuilds the stack from stackItemIDs, reusing
// the header of every item still listed (a header lives until a restack no longer lists
// its item), each header's row followed by its editor's view while it edits; with no item
// the placeholder row stands alone. The stack view is touched only when its rows change,
// and rows new to it are made as wide as the stack. closeAuxiliaryEditorsWithCompletion-
// Handler closes the open editors one at a time, top to bottom, and stops at the first
// refusal.
//
// The view side implements the stack-view members below. Ownership: held by shared_ptr;
// owns its header controllers. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/AuxViewRef.h"
#include "desktop/shell/model/UndoManagerPile.h"

namespace kavrell {

class AuxiliaryEditHeaderController;

class AuxEditSidebarViewController : public std::enable_shared_from_this<AuxEditSidebarViewController> {
 public:
  using HeaderRef = std::shared_ptr<AuxiliaryEditHeaderController>;

  virtual ~AuxEditSidebarViewController();

  // ---- For subclasses ----
  // The items to show, in display order.
  virtual std::vector<std::string> stackItemIDs() const { return {}; }
  // Must answer a header for every listed item.
  virtual HeaderRef makeHeaderControllerForItem(const std::string& itemID) {
    (void)itemID;
    return nullptr;
  }
  // The row shown when there is no item; none for no row.
  virtual std::optional<std::string> emptyStackHeaderViewNibName() const { return std::nullopt; }

  const std::vector<HeaderRef>& controllers() const { return controllers_; }
  // Made on first use from emptyStackHeaderViewNibName and kept.
  HeaderRef emptyStackPlaceholderController();
  void restack();
  // The handler gets YES when every editor closed, NO at the first refusal.
  void closeAuxiliaryEditorsWithCompletionHandler(std::function<void(bool allClosed)> handler);
  // Some stacked header's document is edited.
  bool unsavedChanges() const;
  bool active() const { return stackViewIsOnScreen(); }

  // The window's pile of undo managers, set by the window that shows the sidebar.
  std::shared_ptr<UndoManagerPile> undoPile() const { return undoPile_.lock(); }
  void setUndoPile(const std::shared_ptr<UndoManagerPile>& pile) { undoPile_ = pile; }

 protected:
  // ---- The stack view ----
  virtual bool stackViewIsInWindow() const = 0;
  virtual bool stackViewIsOnScreen() const = 0;
  // The views of the stack view's centre area, top to bottom.
  virtual std::vector<AuxViewRef> stackViewCentreViews() const = 0;
  virtual bool viewHasSuperview(AuxViewRef view) const = 0;
  // Replaces the centre area's views; each of fullWidthViews gets a constraint making
  // it as wide as the stack view (priority 900).
  virtual void setStackViewCentreViews(const std::vector<AuxViewRef>& views,
                                       const std::vector<AuxViewRef>& fullWidthViews) = 0;
  // The placeholder header of that layout (initWithSidebarController:nibName:).
  virtual HeaderRef makePlaceholderController(const std::string& nibName);

 private:
  std::vector<HeaderRef> controllers_;
  HeaderRef placeholder_;
  std::weak_ptr<UndoManagerPile> undoPile_;
};

}  // namespace kavrell
