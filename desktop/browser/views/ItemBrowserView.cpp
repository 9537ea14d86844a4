/*
 * Shows one item model through an icon view, a list and a column view, stacked below a bar with
 * back and forward buttons and a path. User actions go to the controller model, and its observed
 * properties come back to switch the page, path and buttons. A changed browser root reloads the
 * item model, while criteria and search notifications update the list's header and the search
 * text. The constructor must build the views before it observes, and the destructor detaches the
 * controllers before it deletes the views.
 */
#include "desktop/browser/views/ItemBrowserView.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/ItemColumnView.h"
#include "desktop/browser/views/ItemIconView.h"
#include "desktop/browser/views/ItemListView.h"
#include "desktop/browser/views/RootItemPathBar.h"

namespace kavrell {

// What the widget builds and observes: the one item model, the three views, and the
// observations that keep them in step with the models.
class ItemBrowserViewParts {
 public:
  // The search and criteria observers are removed here, so their lambdas, which capture the
  // widget, cannot run after it is gone. A null privateCenter or a criteriaObserver of 0 means
  // nothing was added.
  ~ItemBrowserViewParts() {
    if (privateCenter) privateCenter->removeObserver(searchObserver);
    if (criteriaObserver) NotificationCenter::defaultCenter().removeObserver(criteriaObserver);
  }

  // Plain pointers: the widget is the model's parent and the stack owns the views, so nothing here
  // deletes them.
  BrowserItemModel* model = nullptr;
  ItemIconView* iconView = nullptr;
  ItemListView* listView = nullptr;
  ItemColumnView* columnView = nullptr;
  std::shared_ptr<RepositoryViewCriteria> criteria;
  std::vector<ObservationToken> observations;
  NotificationCenter* privateCenter = nullptr;
  NotificationCenter::Observer searchObserver = 0;
  NotificationCenter::Observer criteriaObserver = 0;
};

namespace {

constexpr const char* kSearchText = "Search";
constexpr const char* kSearchingText = "Searching";
constexpr const char* kSearchCompleteText = "Search complete";

}  // namespace

std::shared_ptr<ItemBrowserControllerModel> ItemBrowserView::makeController(
    const std::shared_ptr<BrowserDataModel>& dataModel) {
  // buildLayout() takes the controllers back by position: 0 for the icon view, 1 for the list, 2
  // for the columns.
  return std::make_shared<ItemBrowserControllerModel>(dataModel, std::make_shared<IconViewController>(dataModel),
                                                      std::make_shared<ListViewController>(dataModel),
                                                      std::make_shared<ColumnViewController>(dataModel));
}

ItemBrowserView::ItemBrowserView(std::shared_ptr<ItemBrowserControllerModel> controller, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      parts_(std::make_unique<ItemBrowserViewParts>()),
      searchStateText_(kSearchText) {
  // The views come first: setViewSwitchSegment(), which the controller can call once the window is
  // set, uses stack_, and the observers below use the item model, the list and the path bar.
  buildLayout();
  controller_->setWindow(this);
  observeDataModel();
  observeController();
}

ItemBrowserView::~ItemBrowserView() {
  // The views let go of their controllers, which may go with this widget's share of
  // the controller model, and go before their item model.
  controller_->setWindow(nullptr);
  // Dropped before the views, since the viewIndex, path and root handlers reach into widgets and
  // the model.
  parts_->observations.clear();
  parts_->iconView->setViewController(nullptr);
  parts_->listView->setController(nullptr);
  parts_->columnView->setController(nullptr);
  // Deletes the three views while the item model, a child of this widget, still exists; left to
  // QWidget's own clean-up, the model could go first.
  delete stack_;
  // Explicit, so the observers leave their centres while controller_ is still held.
  parts_.reset();
}

void ItemBrowserView::buildLayout() {
  auto& p = *parts_;
  p.model = new BrowserItemModel(this);

  auto controllers = controller_->viewControllers();
  p.iconView = new ItemIconView;
  p.iconView->setModel(p.model);
  p.iconView->setViewController(controllers[0].get());
  connect(p.iconView, &ItemIconView::timelinePositionsChanged, this, &ItemBrowserView::timelinePlacesChanged);

  p.listView = new ItemListView;
  p.listView->setModel(p.model);
  p.listView->setController(controllers[1].get());
  p.listView->setTimelinePositionsChanged([this] { emit timelinePlacesChanged(); });

  p.columnView = new ItemColumnView;
  // Has to come before setSelectionModel(): a selection model must belong to the view's own model,
  // and setModel() gives the view a fresh one. Calling setModel() again on either view would end
  // the sharing.
  p.columnView->setModel(p.model);
  // The list and the columns show one selection.
  p.columnView->setSelectionModel(p.listView->selectionModel());
  p.columnView->setController(controllers[2].get());
  p.columnView->setTimelinePositionsChanged([this] { emit timelinePlacesChanged(); });

  stack_ = new QStackedWidget;
  stack_->addWidget(p.iconView);
  stack_->addWidget(p.listView);
  stack_->addWidget(p.columnView);
  // The controller's view index is used directly as the page number, so the addWidget() order
  // above must match it.
  stack_->setCurrentIndex(controller_->viewIndex());

  backButton_ = new QToolButton;
  backButton_->setArrowType(Qt::LeftArrow);
  backButton_->setAutoRaise(true);
  backButton_->setToolTip(tr("Back"));
  forwardButton_ = new QToolButton;
  forwardButton_->setArrowType(Qt::RightArrow);
  forwardButton_->setAutoRaise(true);
  forwardButton_->setToolTip(tr("Forward"));
  pathBar_ = new RootItemPathBar;

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(2);
  bar->addWidget(backButton_);
  bar->addWidget(forwardButton_);
  bar->addWidget(pathBar_, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(bar);
  layout->addWidget(stack_, 1);

  connect(backButton_, &QToolButton::clicked, this, &ItemBrowserView::goBack);
  connect(forwardButton_, &QToolButton::clicked, this, &ItemBrowserView::goForward);
  connect(pathBar_, &RootItemPathBar::componentClicked, this,
          [this](int index) { controller_->rootItemControlClick(size_t(index)); });
}

void ItemBrowserView::observeDataModel() {
  auto& p = *parts_;
  const auto& dataModel = controller_->dataModel();
  p.observations.push_back(dataModel->observe("itemBrowserRoot", [this](const KeyValueChange&) { browserRootDidChange(); },
                                              {.initial = true}));

  // The window keeps one criteria object for its life.
  p.criteria = dataModel->viewCriteria();
  if (p.criteria) {
    // The list's header sorts through the criteria and shows their order.
    p.listView->setViewCriteria(p.criteria);
    // Registered for this criteria object, so changes to another one do not arrive. The old
    // criteria are held in a local for the length of the call because the controller gets a plain
    // pointer.
    p.criteriaObserver = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(p.criteria.get()),
        [this](const Notification& notification) {
          auto old = RepositoryViewCriteria::oldCriteriaOf(notification);
          controller_->didChangeViewCriteria(*parts_->criteria, old.get());
          // A sort command of the window moves the header's indicator too.
          parts_->listView->setViewCriteria(parts_->criteria);
        });
  }

  p.privateCenter = dataModel->notificationCenter();
  if (p.privateCenter)
    p.searchObserver = p.privateCenter->addObserver(
        BrowserDataModel::kSearchDidUpdateNotification, dataModel->notificationObject(),
        [this](const Notification& notification) {
          auto flag = [&](const char* key) {
            auto found = notification.userInfo.find(key);
            return found != notification.userInfo.end() && found->second.boolValue();
          };
          searchDidUpdate(flag("started"), flag("exhausted"), flag("stopped"));
        });
}

void ItemBrowserView::observeController() {
  auto& p = *parts_;
  // No initial call is needed: buildLayout() has already set the page.
  p.observations.push_back(controller_->observe(
      "viewIndex", [this](const KeyValueChange&) { stack_->setCurrentIndex(controller_->viewIndex()); }));
  p.observations.push_back(controller_->observe(
      "rootItemPathComponents", [this](const KeyValueChange&) { pathBar_->setComponents(controller_->rootItemPathComponents()); },
      {.initial = true}));
  p.observations.push_back(
      controller_->observe("history", [this](const KeyValueChange&) { updateHistoryButtons(); }, {.initial = true}));
  // updateHistoryButtons() sets both buttons, so the initial call for history covers this one too.
  p.observations.push_back(
      controller_->observe("historyRedo", [this](const KeyValueChange&) { updateHistoryButtons(); }));
}

void ItemBrowserView::browserRootDidChange() {
  BrowserItemModel& model = *parts_->model;
  // The root must be set before its rows are fetched, and the controller is told last, so it finds
  // the new rows in place.
  model.setRootContainer(controller_->dataModel()->itemBrowserRoot());
  // Read the new root's rows now, as laying the views out would a moment later: a list
  // restored at open finds the rows it is to expand and select.
  if (model.canFetchMore(QModelIndex())) model.fetchMore(QModelIndex());
  // A reset clears the selection models without a word; the shown view's controller
  // hears of it.
  if (const auto& active = controller_->activeViewController()) active->dataControllerSelectionDidChange();
}

void ItemBrowserView::updateHistoryButtons() {
  backButton_->setEnabled(controller_->history());
  forwardButton_->setEnabled(controller_->historyRedo());
}

// Flags may arrive together: started with exhausted ends as "Search complete", and stopped
// overrides both. With no flag set, or the same text again, no signal goes out.
void ItemBrowserView::searchDidUpdate(bool started, bool exhausted, bool stopped) {
  // A later entry of the same notification wins.
  QString text = searchStateText_;
  if (started) text = kSearchingText;
  if (exhausted) text = kSearchCompleteText;
  if (stopped) text = kSearchText;
  if (text == searchStateText_) return;
  searchStateText_ = text;
  emit searchStateTextChanged(text);
}

// An index outside the three gives null, which keyPressEvent() checks before using the view.
QAbstractItemView* ItemBrowserView::itemView(int index) const {
  switch (index) {
    case ItemBrowserControllerModel::kIconView: return parts_->iconView;
    case ItemBrowserControllerModel::kListView: return parts_->listView;
    case ItemBrowserControllerModel::kColumnView: return parts_->columnView;
    default: return nullptr;
  }
}

QAbstractItemView* ItemBrowserView::currentItemView() const { return itemView(controller_->viewIndex()); }

// The columns share this selection; the icon view keeps its own.
QItemSelectionModel* ItemBrowserView::treeSelectionModel() const { return parts_->listView->selectionModel(); }

// The views leave Enter to their parent.
void ItemBrowserView::keyPressEvent(QKeyEvent* event) {
  QAbstractItemView* shown = currentItemView();
  if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || !shown) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Enters the current item when it is a container (ignored otherwise).
  controller_->setRootItem(parts_->model->nodeForIndex(shown->currentIndex()));
  // Accepted even when the current item is no container, so Enter does not travel on to a parent
  // widget.
  event->accept();
}

// Asks the controller; the page turns when the viewIndex observer or setViewSwitchSegment() is
// called back.
void ItemBrowserView::showView(int index) { controller_->changeView(index); }

void ItemBrowserView::goBack() { controller_->rootItemPreviousHistory(); }

void ItemBrowserView::goForward() { controller_->rootItemNextFuture(); }

// ---- ItemBrowserControllerModel::Window ----

void ItemBrowserView::setViewSwitchSegment(int index) {
  // The viewIndex observer may set the same page as well; a repeated setCurrentIndex() changes
  // nothing. The signal goes out on every call.
  stack_->setCurrentIndex(index);
  emit viewSwitchSegmentChanged(index);
}

void ItemBrowserView::enableSearch(bool enabled) { emit searchEnabledChanged(enabled); }

// The three views raise the same signal through their own connections, so a listener hears view
// and controller changes alike.
void ItemBrowserView::timelinePositionsChanged() { emit timelinePlacesChanged(); }

void ItemBrowserView::timelineHistoryChanged() { emit timelineRangeChanged(); }

}  // namespace kavrell
