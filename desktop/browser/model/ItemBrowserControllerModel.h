// ItemBrowserControllerModel: the item browser of one archive window without widgets.
// It owns the switch between the three item views (icons 0, list 1, columns 2), mirrors
// the active view's selection for the rest of the window, keeps the browser root
// (shared by the views) with a back and forward history of roots and layer ranges, and
// gives the path from the archive top to the root as components for the path control.
//
// The window's widgets own this model and the three view controllers; the window
// controller calls didOpenRepository after the data model has opened the archive and
// willCloseRepository before it closes it. What the window must do in turn (follow the
// tab, enable search, redraw timelines and the path control) goes through Window.
//
// Observable keys: "activeViewController", "viewIndex", "selectedItems",
// "selectedRealItems", "persistentRootID", "history", "historyRedo",
// "rootItemPathComponents". View state: "viewIndex", the three controllers and
// "persistentRootID".
//
// Main thread only. The data model, the view controllers and the Window (unless
// cleared with setWindow(nullptr)) must outlive it: going away, it deactivates the
// active view, which the window hears of.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "desktop/browser/model/ItemBrowserHistory.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/shell/model/VisualStatePreserving.h"
#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserNode;
class RepositoryViewCriteria;

// One component of the path control, from the archive top down to the root.
struct RootItemPathComponent {
  std::string name;          // the node's name (the archive's display name at the top)
  std::string title;         // what the control shows: the display name
  int64_t iconPackageNumber = 0;  // the details' icon (0: none); the views draw it
  bool isArchiveTop = false;      // the top: the views show the archive's own icon
  FullyQualifiedIdentifierRef representedObject;  // nullptr at the top
};

class ItemBrowserControllerModel : public KeyValueObservable,
                                   public WBVisualStatePreserving,
                                   private ItemBrowserHistory::Target {
 public:
  using NodeRef = std::shared_ptr<ItemBrowserNode>;
  using Nodes = std::vector<NodeRef>;

  // The window's side, called on the main thread; every hook has an empty default.
  class Window {
   public:
    virtual ~Window() = default;
    // The toolbar's view control follows the selected tab.
    virtual void setViewSwitchSegment(int /*index*/) {}
    virtual void enableSearch(bool /*enabled*/) {}
    // The timeline places (or what they show) may have changed.
    virtual void timelinePositionsChanged() {}
    // The layer range moved: the timelines redraw their history.
    virtual void timelineHistoryChanged() {}
  };

  enum ViewIndex : int { kIconView = 0, kListView = 1, kColumnView = 2 };

  ItemBrowserControllerModel(std::shared_ptr<BrowserDataModel> dataModel,
                             std::shared_ptr<ItemViewController> iconViewController,
                             std::shared_ptr<ItemViewController> listViewController,
                             std::shared_ptr<ItemViewController> columnViewController, Window* window = nullptr);
  ~ItemBrowserControllerModel() override;

  const std::shared_ptr<BrowserDataModel>& dataModel() const { return dataModel_; }
  void setWindow(Window* window) { window_ = window; }

  // ---- Views ----
  // icon, list, column: the order of the tab indexes.
  std::vector<std::shared_ptr<ItemViewController>> viewControllers() const;
  std::vector<std::shared_ptr<ItemViewController>> inactiveViewControllers() const;
  // nullptr while no archive is open.
  const std::shared_ptr<ItemViewController>& activeViewController() const { return activeViewController_; }
  int viewIndex() const { return viewIndex_; }
  // Selects the tab: while an archive is open the view of that tab becomes active.
  // Indexes outside 0-2 are ignored.
  void setViewIndex(int index);
  // A view command or control: the index it names (a segment or a tag; 0 without).
  void changeView(std::optional<int> selectedSegment, std::optional<int> tag = std::nullopt);

  // ---- Opening and closing ----
  void didOpenRepository();
  void willCloseRepository();
  bool tabViewLive() const { return tabViewLive_; }

  // ---- Selection ----
  const Nodes& selectedItems() const { return selectedItems_; }
  // The selection without excluded items.
  Nodes selectedRealItems() const;

  // ---- Root ----
  // Enters the container an identifier names (nullptr: the archive top); nothing when
  // it is the current root. The data model decides what an identifier that names
  // nothing now leads to.
  void setRootItemID(const FullyQualifiedIdentifierRef& identifier);
  // Enters a container; leaves and nullptr change nothing.
  void setRootItem(const NodeRef& item);
  const FullyQualifiedIdentifierRef& persistentRootID() const { return persistentRootID_; }
  void setPersistentRootID(const FullyQualifiedIdentifierRef& identifier) { setRootItemID(identifier); }
  // The path control's components, from the archive top to the root (none without root).
  const std::vector<RootItemPathComponent>& rootItemPathComponents() const { return rootItemPathComponents_; }
  // A click on a component: its represented object becomes the root.
  void rootItemControlClick(size_t componentIndex);

  // Opens the active view on items given by path (opening the client on items to
  // reveal): their closest common container becomes the root and those directly in it
  // the selection. Items on no common container leave the view as it is; answers
  // whether the view changed.
  bool revealItemsAtPaths(const std::vector<std::string>& paths);
  bool revealItemsAtPaths(const std::vector<std::string>& paths,
                          const std::function<FullyQualifiedIdentifierRef(const std::string&)>& identifierForPath);

  // ---- History ----
  ItemBrowserHistory& browserHistory() { return history_; }
  bool history() const { return history_.history(); }
  bool historyRedo() const { return history_.historyRedo(); }
  void rootItemPreviousHistory() { history_.goBack(*this); }
  void rootItemNextFuture() { history_.goForward(*this); }

  // ---- Timelines ----
  // The active view's timeline places when the window shows timelines, else none.
  TimelineMap timelineMapToPresent(bool showingTimelines, bool layerBrowserVisible) const;
  // The likeItemIdentifiers of the selection, for the timelines to highlight.
  FullyQualifiedIdentifierList selectedTimelineIdentifiers() const;
  // The window's view criteria changed (old: before, when known).
  void didChangeViewCriteria(const RepositoryViewCriteria& criteria, const RepositoryViewCriteria* old);

  std::optional<std::vector<std::string>> persistantStateKeyPaths() const override;
  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  void applyRootItemID(const FullyQualifiedIdentifierRef& identifier) override;
  void applyLayerRange(int64_t from, int64_t to) override;

  void activateItemViewController(const std::shared_ptr<ItemViewController>& controller);
  void willActivateItemViewController(const std::shared_ptr<ItemViewController>& controller);
  void didActivateItemViewController();
  void activeSelectionDidChange();
  void setSelectedItems(Nodes items);
  void browserRootWillChange();
  void browserRootDidChange();
  void updateRootItemPathControl();
  void startObservingBrowserRoot();
  void stopObservingBrowserRoot();
  void observeLayerChanges();
  void didChangeLayers(const Notification& notification);
  void timelinePositionsChanged();

  std::shared_ptr<BrowserDataModel> dataModel_;
  std::array<std::shared_ptr<ItemViewController>, 3> controllers_;
  Window* window_;
  std::shared_ptr<ItemViewController> activeViewController_;
  std::shared_ptr<ItemViewController> outgoingViewController_;
  bool switching_ = false;
  int viewIndex_ = kIconView;
  bool tabViewLive_ = false;
  Nodes selectedItems_;
  FullyQualifiedIdentifierRef persistentRootID_;
  std::vector<RootItemPathComponent> rootItemPathComponents_;
  ItemBrowserHistory history_;
  ObservationToken activeSelectionObservation_;
  ObservationToken browserRootObservation_;
  ObservationToken historyObservation_;
  ObservationToken historyRedoObservation_;
  NodeRef rootBeingLeft_;
  NotificationCenter* layerCenter_ = nullptr;
  NotificationCenter::Observer layerObserver_ = 0;
};

}  // namespace kavrell
