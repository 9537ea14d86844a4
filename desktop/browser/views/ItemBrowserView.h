// ItemBrowserView: the item browser of an archive window: the icon, list and column
// views in a stack, the path from the archive top to the browser root as a row of
// buttons, and back and forward buttons over the root history. It is the widget side
// of an ItemBrowserControllerModel (the switch between the views, the root, the
// history, the mirrored selection) and that model's Window.
//
// The three views show one item model over the browser root; the list and column views
// share one selection model, the icon view has its own. Switching views keeps the root
// (the data model's) and re-reads the selection of the view switched to. A double click
// or Enter on a container enters it. A click on a list header sorts through the
// window's view criteria. The search state ("Searching", "Search complete", "Search")
// follows the data model's search notifications.
//
// Ownership: the widget shares the controller model with the window controller, which
// calls its didOpenRepository/willCloseRepository. The widget attaches its views to the
// model's three view controllers and detaches them (and itself as Window) when it goes.
// Main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "desktop/browser/model/ItemBrowserControllerModel.h"

class QAbstractItemView;
class QItemSelectionModel;
class QStackedWidget;
class QToolButton;

namespace kavrell {

class BrowserDataModel;
class ItemBrowserViewParts;
class RootItemPathBar;

class ItemBrowserView : public QWidget, private ItemBrowserControllerModel::Window {
  Q_OBJECT

 public:
  // A controller model over the data model with the icon, list and column view
  // controllers; the window controller keeps it and hands it to the widget.
  static std::shared_ptr<ItemBrowserControllerModel> makeController(const std::shared_ptr<BrowserDataModel>& dataModel);

  explicit ItemBrowserView(std::shared_ptr<ItemBrowserControllerModel> controller, QWidget* parent = nullptr);
  ~ItemBrowserView() override;

  ItemBrowserControllerModel& controller() const { return *controller_; }

  // The views, by tab index (0 icons, 1 list, 2 columns), and the one shown.
  QAbstractItemView* itemView(int index) const;
  QAbstractItemView* currentItemView() const;
  QAbstractItemView* iconView() const { return itemView(ItemBrowserControllerModel::kIconView); }
  QAbstractItemView* listView() const { return itemView(ItemBrowserControllerModel::kListView); }
  QAbstractItemView* columnView() const { return itemView(ItemBrowserControllerModel::kColumnView); }
  // The selection model the list and column views share.
  QItemSelectionModel* treeSelectionModel() const;

  RootItemPathBar* pathBar() const { return pathBar_; }
  QToolButton* backButton() const { return backButton_; }
  QToolButton* forwardButton() const { return forwardButton_; }

  // What the window's search item reads: "Search", "Searching" or "Search complete".
  const QString& searchStateText() const { return searchStateText_; }

 public slots:
  // The view commands and the toolbar's view control.
  void showView(int index);
  void goBack();
  void goForward();

 signals:
  // The toolbar's view control follows the shown view (menu commands included).
  void viewSwitchSegmentChanged(int index);
  // The window enables its search field when a view is shown.
  void searchEnabledChanged(bool enabled);
  void searchStateTextChanged(const QString& text);
  // The timelines' places may have moved; the layer range moved (their history).
  void timelinePlacesChanged();
  void timelineRangeChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // ItemBrowserControllerModel::Window
  void setViewSwitchSegment(int index) override;
  void enableSearch(bool enabled) override;
  void timelinePositionsChanged() override;
  void timelineHistoryChanged() override;

  void buildLayout();
  void observeController();
  void observeDataModel();
  void browserRootDidChange();
  void updateHistoryButtons();
  void searchDidUpdate(bool started, bool exhausted, bool stopped);

  std::shared_ptr<ItemBrowserControllerModel> controller_;
  std::unique_ptr<ItemBrowserViewParts> parts_;
  QStackedWidget* stack_ = nullptr;
  RootItemPathBar* pathBar_ = nullptr;
  QToolButton* backButton_ = nullptr;
  QToolButton* forwardButton_ = nullptr;
  QString searchStateText_;
};

}  // namespace kavrell
