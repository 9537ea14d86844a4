/*
 * Builds the main window of one open archive: a left sidebar, a centre browser and a right sidebar
 * in one splitter, with a toolbar above. Toolbar actions carry a command name and a tag; a click
 * runs perform, which hands both to actions_ and then validates the toolbar again. Sidebar widths
 * travel as a SplitGeometry, read from the splitter, corrected by layout_ and written back by
 * applySplit. The window controller is held as a plain pointer that detachController sets to null,
 * so event handlers and commands test it before use. didOpenRepository fills the views and starts
 * observing searches; willCloseRepository undoes this before the archive goes.
 */
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowSpiral.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "desktop/app/model/RepositoryCommandTags.h"
#include "desktop/app/model/RepositoryToolbarTable.h"
#include "desktop/app/model/DesktopOpener.h"
#include "desktop/app/model/PreviewObservation.h"
#include "desktop/app/model/RepositoryWindowDrop.h"
#include "desktop/app/views/RepositorySettingsPanelController.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/PreviewPanel.h"
#include "desktop/app/views/RepositoryRecallPanels.h"
#include "desktop/app/model/RepositoryEncryptionCommands.h"
#include "desktop/app/views/RepositoryEncryptionSheets.h"
#include "desktop/app/views/RepositoryMenus.h"
#include "desktop/app/views/RepositoryWindowLayers.h"
#include "desktop/app/views/RepositoryWindowState.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

// Pane widths before the first fitting: sidebars, centre; the window's height.
constexpr int kLeftWidth = 200;
constexpr int kRightWidth = 240;
// With the two sidebar widths this gives 200 + 560 + 240 = 1000, the width the constructor resizes
// the window to.
constexpr int kCentreWidth = 560;
constexpr int kInitialHeight = 560;

QString text(const std::string& s) { return QString::fromStdString(s); }

// A pane whose content comes with later work: its tab is disabled, and so are the
// commands that would show it.
constexpr const char* kEmptyPaneProperty = "emptySidebarPane";

// The property set here is the only mark of a placeholder: disableEmptyTabs and
// sidebarViewHasContent both read it. The widget has no parent yet; the tab widget it is added to
// becomes its owner.
QWidget* emptyTab(const std::string& identifier) {
  auto* tab = new QWidget;
  tab->setObjectName(text(identifier));
  tab->setProperty(kEmptyPaneProperty, true);
  return tab;
}

// Looks only at the tabs present when it is called, so it has to run after they have been added. A
// pane that never had the property yields an invalid QVariant, which reads as false, and its tab
// stays enabled.
void disableEmptyTabs(QTabWidget& tabs) {
  for (int index = 0; index < tabs.count(); ++index)
    tabs.setTabEnabled(index, !tabs.widget(index)->property(kEmptyPaneProperty).toBool());
}

// Stores on the action what validateToolbar later reads back to ask whether the command may run.
// The tag is stored as qlonglong, matching the toLongLong used to read it.
void markCommand(QAction& action, const std::string& name, long tag) {
  action.setProperty(RepositoryWindow::kActionProperty, text(name));
  action.setProperty(RepositoryWindow::kTagProperty, QVariant::fromValue<qlonglong>(tag));
}

}  // namespace

// The panes and the toolbar exist before attachWindow, so the controller receives a window whose
// widgets are in place. layers_ has to exist before setBrowserWidget is called, because that
// method hands the browser on to it.
RepositoryWindow::RepositoryWindow(RepositoryWindowController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(&controller), actions_(*this) {
  state_ = std::make_unique<RepositoryWindowState>(*this);
  setObjectName(QStringLiteral("RepositoryWindow"));
  setMinimumWidth(kMinimumWidth);
  buildPanes();
  layers_ = new RepositoryWindowLayers(*this);
  buildToolbar();
  spiral_ = new RepositoryWindowSpiral(*this);
  menus_ = std::make_unique<RepositoryMenus>(*this);
  resize(kLeftWidth + kCentreWidth + kRightWidth, kInitialHeight);
  controller_->attachWindow(this);
  controller_->setRecallPanels(RepositoryRecallPanels::hooksFor(this));
  // The hook may fire at any selection change: previewSelection returns at once until
  // toggleQuickLookPanel has created the panel.
  controller_->setPreviewPanelHook([this](const auto& items) { previewSelection(items); });
  setAcceptDrops(true);
  // The info sidebar and the commands follow the window's focused view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // The new focus widget is null when no widget of the application has focus, and a widget in
    // another top-level window fails the second test, so only focus inside this window posts the
    // notification.
    if (now != nullptr && now->window() == this)
      NotificationCenter::defaultCenter().post(kResponderDidChangeNotification, static_cast<const void*>(this));
  });
}

// The search observer captures this window, so it must be removed before the window goes. The
// controller's window is cleared only if it is still this one; another window attached in the
// meantime stays attached.
RepositoryWindow::~RepositoryWindow() {
  if (searchCenter_ != nullptr) searchCenter_->removeObserver(searchObserver_);
  if (controller_ != nullptr && controller_->window() == this) controller_->attachWindow(nullptr);
}

// Once the pointer is null, commands that test it do nothing and queries answer an empty value.
// The spiral is detached first, while the controller is still set.
void RepositoryWindow::detachController() {
  spiral_->detach();
  controller_ = nullptr;
}

void RepositoryWindow::rewindItems() { spiral_->rewindItems(); }

// Each menu is inserted before the same first action, so they keep their order: A and B put before
// File give A, B, File. In an empty menu bar value(0) is null, and insertMenu then appends.
void RepositoryWindow::addApplicationMenu(const ApplicationMenu& menu) {
  QAction* first = menuBar()->actions().value(0);
  for (QMenu* applicationMenu : menu.menus()) menuBar()->insertMenu(first, applicationMenu);
}

// ---- Panes ----

void RepositoryWindow::buildPanes() {
  sidebarSplit_ = new QSplitter(Qt::Horizontal, this);
  sidebarSplit_->setObjectName(QStringLiteral("sidebarSplitView"));
  sidebarSplit_->setChildrenCollapsible(true);

  leftTabs_ = new QTabWidget;
  leftTabs_->setObjectName(QStringLiteral("leftSidebarTabView"));
  leftTabs_->addTab(buildCalendar(), QStringLiteral("Calendar"));
  volumes_ = new QListWidget;
  volumes_->setObjectName(text(LeftSidebarIdentifierForTag(kLeftSidebarRootsTag)));
  leftTabs_->addTab(volumes_, QStringLiteral("Volumes"));
  // Sidebar tags are one higher than tab indexes: index 0 is tag 1. That leaves tag 0 free to mean
  // a hidden sidebar, and is why 1 is added or taken away wherever the two meet.
  leftTabs_->setCurrentIndex(kLeftSidebarRootsTag - 1);

  browserSplit_ = new QSplitter(Qt::Vertical);
  browserSplit_->setObjectName(QStringLiteral("browserSplitView"));
  layerBrowserSlot_ = new QWidget;
  layerBrowserSlot_->setObjectName(QStringLiteral("layerBrowser"));
  browserHolder_ = new QWidget;
  browserHolder_->setObjectName(QStringLiteral("centerBrowserView"));
  auto* holderLayout = new QVBoxLayout(browserHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  browserSplit_->addWidget(layerBrowserSlot_);
  browserSplit_->addWidget(browserHolder_);
  // Index 0 is the layer browser on top and index 1 the item browser below it, in the order they
  // were added above.
  browserSplit_->setCollapsible(0, BrowserHorizontalSplit::canCollapsePane(0));
  browserSplit_->setCollapsible(1, BrowserHorizontalSplit::canCollapsePane(1));

  rightTabs_ = new QTabWidget;
  rightTabs_->setObjectName(QStringLiteral("rightSidebarTabView"));
  // Indexed by tag - 1, so the order of the titles must follow the order of the tags. A further
  // tag in the loop below needs a title here, or the read would go past the end of the array.
  const char* titles[] = {"Info", "Actions", "Stacks", "Schedule", "Log"};
  for (int tag = kRightSidebarInfoTag; tag <= kRightSidebarLogTag; ++tag)
    rightTabs_->addTab(emptyTab(RightSidebarIdentifierForTag(tag)), QString::fromLatin1(titles[tag - 1]));
  // The tabs' contents come with later work; choosing one only notes it.
  connect(rightTabs_, &QTabWidget::currentChanged, this, [](int index) {
    Logr::log(kLogDebug, "The sidebar tab \"" + RightSidebarIdentifierForTag(index + 1) + "\" has nothing to show yet");
  });

  // Runs only now because the loop inside sees just the tabs that have already been added.
  disableEmptyTabs(*leftTabs_);
  disableEmptyTabs(*rightTabs_);

  sidebarSplit_->addWidget(leftTabs_);
  sidebarSplit_->addWidget(browserSplit_);
  sidebarSplit_->addWidget(rightTabs_);
  for (int pane = 0; pane < 3; ++pane) sidebarSplit_->setCollapsible(pane, RepositoryWindowLayout::canCollapsePane(pane));
  // Only the centre pane has a stretch factor, so it takes up the width that the splitter hands
  // out when it grows.
  sidebarSplit_->setStretchFactor(1, 1);
  sidebarSplit_->setSizes({kLeftWidth, kCentreWidth, kRightWidth});
  // The signal reports dragged handles; each move is passed to layout_ for correction.
  connect(sidebarSplit_, &QSplitter::splitterMoved, this, [this] { auditDividers(); });
  setCentralWidget(sidebarSplit_);
}

// Takes ownership of the widget and deletes the one shown before, so the argument must not be the
// browser already in place. Null leaves the centre empty, and layers_ is told of that too.
void RepositoryWindow::setBrowserWidget(QWidget* browser) {
  delete browser_;
  browser_ = browser;
  layers_->setBrowser(browser_);
  if (browser_ == nullptr) return;
  browserHolder_->layout()->addWidget(browser_);
  // Only an ItemBrowserView has the view switch whose change must show in the toolbar's view
  // segments; another kind of widget is shown without this link.
  if (auto* itemBrowser = qobject_cast<ItemBrowserView*>(browser_))
    connect(itemBrowser, &ItemBrowserView::viewSwitchSegmentChanged, this, [this] { validateToolbar(); });
}

// A collapsed pane has height 0 in the splitter's sizes, so a height above 0 in the first entry
// means that the layer browser is showing.
bool RepositoryWindow::layerBrowserVisible() const {
  const QList<int> sizes = browserSplit_->sizes();
  return !sizes.isEmpty() && sizes.front() > 0;
}

// Reads the live splitter into the form layout_ works with: left, centre and right widths, the
// handle width and the height. With widths 200, 560, 240 and the left tabs hidden, the sizes
// passed on are 0, 560, 240. isHidden is used because isVisible would also be false for panes of a
// window not yet shown.
SplitGeometry RepositoryWindow::splitGeometry() const {
  std::vector<int> sizes;
  for (int size : sidebarSplit_->sizes()) sizes.push_back(size);
  // A pane that is hidden reads as collapsed.
  if (leftTabs_->isHidden()) sizes[0] = 0;
  if (rightTabs_->isHidden()) sizes[2] = 0;
  return SplitGeometry::fromSizes(sizes, sidebarSplit_->handleWidth(), sidebarSplit_->height());
}

// Expects three widths; a sidebar with width 0 is hidden as a widget, not just squeezed.
// Visibility is set before the sizes, since a hidden pane would not take the width given to it.
// For 0, 760, 240 the left tabs disappear and the right ones stay.
void RepositoryWindow::applySplit(const SplitGeometry& geometry) {
  const std::vector<int> sizes = geometry.sizes();
  fitting_ = true;
  leftTabs_->setVisible(sizes[0] > 0);
  rightTabs_->setVisible(sizes[2] > 0);
  sidebarSplit_->setSizes(QList<int>(sizes.begin(), sizes.end()));
  fitting_ = false;
}

// Corrects the widths after a drag. fitting_ is true while applySplit changes the splitter, so a
// move reported during that time cannot start another correction. layout_ is told the current tabs
// first, as tags: the tab at index 1 becomes tag 2.
void RepositoryWindow::auditDividers() {
  if (fitting_) return;
  layout_.setLeftSidebarTag(leftTabs_->currentIndex() + 1);
  layout_.setRightSidebarTag(rightTabs_->currentIndex() + 1);
  applySplit(layout_.auditSplitViewDividers(splitGeometry()));
}

// Before the window is shown the panes do not have their real sizes yet, so nothing is fitted. The
// centre split comes last because its width depends on what the sidebars were just given.
void RepositoryWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!isVisible()) return;
  applySplit(layout_.resizeSubviews(splitGeometry(), sidebarSplit_->width()));
  fitCentreSplit();
}

// A closed layer browser is left closed. Otherwise the present height of the top pane is passed
// in, and an empty answer means that the heights stay as they are.
void RepositoryWindow::fitCentreSplit() {
  if (!layerBrowserVisible()) return;
  const QList<int> sizes = browserSplit_->sizes();
  auto fitted = BrowserHorizontalSplit::resizeSubviews(browserSplit_->width(), browserSplit_->height(),
                                                       browserSplit_->handleWidth(), sizes.value(0));
  if (fitted) browserSplit_->setSizes({int((*fitted)[0]), int((*fitted)[1])});
}

// ---- Toolbar ----

void RepositoryWindow::buildToolbar() {
  toolbar_ = new QToolBar(QStringLiteral("RepositoryToolbar"), this);
  toolbar_->setObjectName(QStringLiteral("RepositoryToolbar"));
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  addToolBar(Qt::TopToolBarArea, toolbar_);
  // The order of this list is the order of the items on the toolbar, since each one is added at
  // the end.
  for (const std::string& identifier : RepositoryToolbarDefaultItemIdentifiers()) addToolbarItem(identifier);
  // The toolbar is always the default one: the saved-toolbar upgrades have nothing to do.
  if (auto preferences = WBUserPreferences::sharedPreferences()) MarkRepositoryToolbarUpgradesDone(*preferences);
}

// Builds a row of buttons: three for ViewMode, one for either sidebar switch. Any identifier other
// than the two tested becomes the right sidebar switch, so addToolbarItem calls this only for the
// three it knows. The buttons are also kept in viewSegments_ or sidebarSegments_, the lists
// validateToolbar goes through.
QWidget* RepositoryWindow::makeSegmentedControl(const std::string& identifier) {
  struct Segment {
    const char* title;
    const char* action;
    long tag;
  };
  std::vector<Segment> segments;
  QString tip;
  if (identifier == "ViewMode") {
    segments = {{"Icons", "viewAsIcons:", kTagViewAsIcons},
                {"List", "viewAsList:", kTagViewAsList},
                {"Columns", "viewAsColumns:", kTagViewAsColumns}};
    tip = QStringLiteral("Choose between icon, list, column views");
  } else if (identifier == "CalendarSideMode") {
    segments = {{"Left", "selectLeftSidebarView:", kLeftSidebarRootsTag}};
    tip = QStringLiteral("Left Sidebar");
  } else {
    segments = {{"Right", "selectRightSidebarView:", kRightSidebarInfoTag}};
    tip = QStringLiteral("Choose or hide right sidebar content");
  }
  auto* control = new QWidget;
  control->setObjectName(text(identifier));
  control->setToolTip(tip);
  auto* layout = new QHBoxLayout(control);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (const Segment& segment : segments) {
    auto* action = new QAction(QString::fromLatin1(segment.title), control);
    // A click flips the check mark of a checkable action by itself. The validation at the end of
    // perform then sets the mark to the state the window really has.
    action->setCheckable(true);
    markCommand(*action, segment.action, segment.tag);
    auto* button = new QToolButton;
    button->setDefaultAction(action);
    layout->addWidget(button);
    (identifier == "ViewMode" ? viewSegments_ : sidebarSegments_).push_back(button);
    // Copied, because segment refers into a local vector that is gone by the time the button is
    // clicked.
    const std::string name = segment.action;
    const long tag = segment.tag;
    const bool sidebar = identifier != "ViewMode";
    connect(action, &QAction::triggered, this, [this, name, tag, sidebar] {
      // A sidebar switch shows its sidebar, or hides it when it is shown.
      long chosen = tag;
      // Any tag other than 0 counts as shown, even if it is not the segment's own: with the
      // calendar showing, a click on Left sends 0 and hides the sidebar, and the next click sends
      // the tag for the volumes.
      if (sidebar) {
        const long shown = name == "selectLeftSidebarView:" ? leftSidebarViewSelection() : rightSidebarViewSelection();
        if (shown != 0) chosen = 0;
      }
      perform(name, chosen);
    });
  }
  return control;
}

// Adds one item at the end of the toolbar. Spaces may repeat, because toolbarAction answers null
// for them; any other identifier already present is skipped, and one that matches no row of the
// table adds nothing.
void RepositoryWindow::addToolbarItem(const std::string& identifier) {
  // An identifier is never shown twice.
  if (toolbarAction(identifier) != nullptr) return;
  QAction* action = nullptr;
  if (identifier == kToolbarSpaceItem || identifier == kToolbarFlexibleSpaceItem) {
    auto* space = new QWidget;
    if (identifier == kToolbarSpaceItem) {
      space->setFixedWidth(12);
    } else {
      space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    action = toolbar_->addWidget(space);
  } else if (identifier == kToolbarSearchItem) {
    auto* item = new QWidget;
    auto* layout = new QVBoxLayout(item);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The field and its label are null until this branch has run, which is why the search methods
    // further down test them.
    searchField_ = new QLineEdit;
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setPlaceholderText(QStringLiteral("Search"));
    searchField_->setToolTip(QStringLiteral("Search for items in archive"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFixedWidth(int(kToolbarSearchFieldWidth));
    searchField_->setMinimumHeight(int(kToolbarSearchFieldHeight));
    searchLabel_ = new QLabel(QStringLiteral("Search"));
    searchLabel_->setObjectName(QStringLiteral("searchLabel"));
    searchLabel_->setAlignment(Qt::AlignHCenter);
    layout->addWidget(searchField_);
    layout->addWidget(searchLabel_);
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { perform("searchRepository:", 0); });
    // Typing does not search until Return is pressed, but emptying the field runs the command at
    // once, so the clear button ends a search. The signal also comes when setSearchFieldString
    // changes the text.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& typed) {
      if (typed.isEmpty()) perform("searchRepository:", 0);
    });
    action = toolbar_->addWidget(item);
    markCommand(*action, "searchRepository:", 0);
  } else if (identifier == kToolbarViewModeItem || identifier == kToolbarCalendarSideModeItem ||
             identifier == kToolbarInfoSideModeItem) {
    action = toolbar_->addWidget(makeSegmentedControl(identifier));
  } else {
    const ToolbarTableRow* row = nullptr;
    // The loop does not stop at a match, so if two rows had the same identifier the later one
    // would be used.
    for (const ToolbarTableRow& candidate : RepositoryToolbarTable())
      if (candidate.identifier == identifier) row = &candidate;
    if (row == nullptr) return;
    action = toolbar_->addAction(text(row->label));
    action->setToolTip(text(row->toolTip));
    markCommand(*action, row->action, row->tag);
    const std::string name = row->action;
    const long tag = row->tag;
    connect(action, &QAction::triggered, this, [this, name, tag] { perform(name, tag); });
  }
  action->setObjectName(text(identifier));
  // Buttons and embedded widgets are both kept as actions, in toolbar order, so toolbarAction can
  // find either kind.
  toolbarItems_.emplace_back(identifier, action);
}

std::vector<std::string> RepositoryWindow::toolbarItemIdentifiers() const {
  std::vector<std::string> identifiers;
  for (const auto& item : toolbarItems_) identifiers.push_back(item.first);
  return identifiers;
}

// A space identifier can stand for several items, so it never names one action.
QAction* RepositoryWindow::toolbarAction(const std::string& identifier) const {
  if (identifier == kToolbarSpaceItem || identifier == kToolbarFlexibleSpaceItem) return nullptr;
  for (const auto& item : toolbarItems_)
    if (item.first == identifier) return item.second;
  return nullptr;
}

// Asks actions_ about each command again and sets the buttons to match. It needs an item browser
// controller, which the window hands to the commands by reference.
void RepositoryWindow::validateToolbar() {
  if (controller_ == nullptr || !controller_->itemBrowserController()) return;
  // Spaces and segmented controls carry no command name on their own action and are passed over
  // here; the buttons inside the segmented controls are handled by the two loops that follow.
  for (const auto& [identifier, action] : toolbarItems_) {
    const QString name = action->property(kActionProperty).toString();
    // The search field is a text field, not a command: enableSearch alone turns it off.
    if (name.isEmpty() || identifier == kToolbarSearchItem) continue;
    const RepositoryItemValidation validation =
        actions_.validate(name.toStdString(), action->property(kTagProperty).toLongLong());
    action->setEnabled(validation.enabled);
  }
  for (QToolButton* segment : viewSegments_) {
    QAction* action = segment->defaultAction();
    const auto validation = actions_.validate(action->property(kActionProperty).toString().toStdString(),
                                              action->property(kTagProperty).toLongLong());
    action->setEnabled(validation.enabled);
    action->setChecked(validation.checked);
  }
  // A sidebar switch is validated for what a click would ask: hiding a shown sidebar,
  // else showing its pane.
  for (QToolButton* segment : sidebarSegments_) {
    QAction* action = segment->defaultAction();
    const std::string name = action->property(kActionProperty).toString().toStdString();
    const long shown = name == "selectLeftSidebarView:" ? leftSidebarViewSelection() : rightSidebarViewSelection();
    const long tag = shown != 0 ? 0 : action->property(kTagProperty).toLongLong();
    action->setEnabled(actions_.validate(name, tag).enabled);
    // The mark shows whether the sidebar is open, whichever of its tabs is current.
    action->setChecked(shown != 0);
  }
}

// The single way in for toolbar clicks and search field events. The toolbar is validated
// afterwards even for an unknown name, since a command can change the selection, view or sidebars.
// If the command detached the controller, validateToolbar finds that out itself and returns.
void RepositoryWindow::perform(const std::string& action, long tag) {
  if (controller_ == nullptr || !controller_->itemBrowserController()) return;
  if (!actions_.perform(action, tag)) Logr::log(kLogDebug, "No archive window command is named " + action);
  validateToolbar();
}

// ---- Sidebars ----

long RepositoryWindow::leftSidebarViewSelection() const { return layout_.leftSidebarViewSelection(splitGeometry()); }

// Callers take 0 as a hidden sidebar. The current tab is not read here: layout_ is told of it in
// auditDividers and in the setters below.
long RepositoryWindow::rightSidebarViewSelection() const { return layout_.rightSidebarViewSelection(splitGeometry()); }

// Tag 0 hides the sidebar and leaves its current tab alone; tag 2 selects the tab at index 1.
// layout_ first learns which tab is current, so it compares the request with what is really there,
// and an unchanged result touches nothing. The tab is switched before the widths are applied, so
// an opening sidebar already has the right content.
void RepositoryWindow::setLeftSidebarViewSelection(long tag) {
  layout_.setLeftSidebarTag(leftTabs_->currentIndex() + 1);
  const SidebarSelectionChange change = layout_.setLeftSidebarViewSelection(splitGeometry(), int(tag));
  if (!change.changed) return;
  if (tag > 0) leftTabs_->setCurrentIndex(int(tag) - 1);
  applySplit(change.geometry);
}

void RepositoryWindow::setRightSidebarViewSelection(long tag) {
  layout_.setRightSidebarTag(rightTabs_->currentIndex() + 1);
  const SidebarSelectionChange change = layout_.setRightSidebarViewSelection(splitGeometry(), int(tag));
  if (!change.changed) return;
  if (tag > 0) rightTabs_->setCurrentIndex(int(tag) - 1);
  applySplit(change.geometry);
}

// Any action other than the left one is taken to mean the right sidebar. Tag 0 becomes index -1,
// for which the tab widget answers null, so the result is false, as it is for a tag beyond the
// last tab.
bool RepositoryWindow::sidebarViewHasContent(const std::string& action, long tag) const {
  const QTabWidget* tabs = action == "selectLeftSidebarView:" ? leftTabs_ : rightTabs_;
  const QWidget* pane = tabs != nullptr ? tabs->widget(int(tag) - 1) : nullptr;
  return pane != nullptr && !pane->property(kEmptyPaneProperty).toBool();
}

// ---- What the commands ask of the window ----

ItemBrowserControllerModel& RepositoryWindow::itemBrowserController() {
  // The caller must make sure that there is a controller with an item browser. perform,
  // validateToolbar, initiateSearchForString and the search observer test for both before they
  // hand work to actions_.
  return *controller_->itemBrowserController();
}

RepositoryViewCriteria& RepositoryWindow::viewCriteria() { return *controller_->viewCriteria(); }

BrowserDataModel& RepositoryWindow::dataModel() { return *controller_->dataModel(); }

// Has no effect if the search item is already there, because addToolbarItem skips duplicates.
void RepositoryWindow::addSearchItemToToolbar() { addToolbarItem(kToolbarSearchItem); }

void RepositoryWindow::showToolbar() { toolbar_->show(); }

void RepositoryWindow::makeSearchFieldFirstResponder() {
  if (searchField_ != nullptr) searchField_->setFocus();
}

std::string RepositoryWindow::searchFieldString() const {
  return searchField_ != nullptr ? searchField_->text().toStdString() : std::string();
}

// A change of text made here sends the same signal as typing, so setting an empty string on a
// filled field also runs the search command. Setting the text it already has sends nothing.
void RepositoryWindow::setSearchFieldString(const std::string& searchText) {
  if (searchField_ != nullptr) searchField_->setText(text(searchText));
}

void RepositoryWindow::setSearchFieldEnabled(bool enabled) {
  if (searchField_ != nullptr) searchField_->setEnabled(enabled);
}

void RepositoryWindow::setSearchItemLabel(const std::string& label) {
  if (searchLabel_ != nullptr) searchLabel_->setText(text(label));
}

// ---- Preview, recall and restore ----

std::vector<std::shared_ptr<ItemBrowserNode>> RepositoryWindow::selectedRealItems() {
  if (controller_ == nullptr || !controller_->itemBrowserController()) return {};
  return controller_->itemBrowserController()->selectedRealItems();
}

bool RepositoryWindow::quickLookPanelVisible() const { return preview_ != nullptr && preview_->isVisible(); }

void RepositoryWindow::editRepositorySettings() {
  if (controller_ == nullptr) return;
  std::shared_ptr<RepositoryPackage> repository = controller_->dataModel()->repository();
  // The data model's archive comes first; the document's hook is asked only when the model has
  // none. If neither gives one, no sheet opens.
  if (!repository && controller_->documentHooks().repository) repository = controller_->documentHooks().repository();
  if (!repository) return;
  // The sheet is made once, belongs to the window and is used again for later edits. Its callback
  // tests the controller because it can run after detachController.
  if (settingsSheet_ == nullptr) {
    settingsSheet_ = new RepositorySettingsPanelController(this);
    // A saved redundancy goes to the window controller, which compares it with the
    // archive's and asks before changing it.
    settingsSheet_->setChangeCodeCorrection([this](uint64_t scheme, uint64_t level) {
      if (controller_ != nullptr) controller_->changeCodeCorrectionVersion(scheme, level);
    });
  }
  settingsSheet_->editRepositorySettings(repository);
}

// Closes a visible panel; otherwise creates it on first use, shows it, begins preview control and
// loads the selection. The panel is kept after closing, and its closed callback ends that control
// and empties its items.
void RepositoryWindow::toggleQuickLookPanel() {
  if (quickLookPanelVisible()) {
    preview_->close();
    return;
  }
  if (controller_ == nullptr) return;
  if (preview_ == nullptr) {
    preview_ = new PreviewPanel(this);
    preview_->openItem = [](const std::string& path) { DesktopOpener::openLater(path); };
    preview_->closed = [this] {
      if (controller_ != nullptr && controller_->previewObservation() != nullptr)
        controller_->previewObservation()->endPreviewPanelControl();
      preview_->setItems({});
    };
  }
  preview_->show();
  preview_->raise();
  preview_->activateWindow();
  if (controller_->previewObservation() != nullptr) controller_->previewObservation()->beginPreviewPanelControl();
  previewSelection(selectedRealItems());
}

void RepositoryWindow::previewSelection(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  if (preview_ == nullptr || controller_ == nullptr) return;
  // The callback passed along may run after the panel has been destroyed. QPointer turns null at
  // that point, so a late call does nothing.
  QPointer<PreviewPanel> panel(preview_);
  preview_->setItems(controller_->previewItems(items, [panel] {
    if (panel) panel->refreshCurrentPreviewItem();
  }));
}

void RepositoryWindow::recallSelectedItems(bool openAfter) {
  if (controller_ != nullptr) controller_->recallItems(selectedRealItems(), openAfter);
}

void RepositoryWindow::recallSelectedItemsToTempAndOpen() {
  if (controller_ != nullptr) controller_->recallToTempAndOpen(selectedRealItems());
}

void RepositoryWindow::restoreSelectedItems() {
  if (controller_ != nullptr) controller_->restoreItems(selectedRealItems());
}

// Only the first selected item is restored as a volume, however many are selected. Without a
// controller the selection comes back empty, and nothing happens.
void RepositoryWindow::restoreSelectedVolume() {
  const auto items = selectedRealItems();
  if (controller_ != nullptr && !items.empty()) controller_->restoreVolume(items.front());
}

// The command set is built on first use, around the controller present then, and kept for later
// calls. Without a controller the answer is false.
bool RepositoryWindow::runEncryptionCommand(const std::string& action) {
  if (controller_ == nullptr) return false;
  if (!encryptionCommands_) encryptionCommands_ = RepositoryEncryptionSheets::makeCommands(*controller_, this);
  return encryptionCommands_->perform(action);
}

// ---- The archive ----

void RepositoryWindow::didOpenRepository() {
  if (controller_ == nullptr) return;
  auto repository = controller_->dataModel()->repository();
  if (repository) setWindowTitle(text(repository->displayName()));
  reloadVolumes();
  calendarDidOpenRepository();
  observeSearchState();
  layers_->didOpenRepository();
  // Comes after the views have been filled, so that the commands are judged against the archive
  // now open.
  validateToolbar();
  // Once the views have taken the archive: what the item pane shows, for the log.
  QTimer::singleShot(0, this, [this] { logShownItems(); });
}

// Runs one turn of the event loop after opening, when the archive may already have gone again,
// hence the tests. Only the direct children of the view's root are counted, so the line may read
// "Photos shows 12 items of its top", where "its top" stands in for an unnamed or absent root.
void RepositoryWindow::logShownItems() {
  auto* browser = qobject_cast<ItemBrowserView*>(browser_);
  QAbstractItemView* view = browser != nullptr ? browser->currentItemView() : nullptr;
  if (controller_ == nullptr || view == nullptr || view->model() == nullptr) return;
  auto root = controller_->dataModel()->itemBrowserRoot();
  const std::string rootName = root && !root->displayName().empty() ? root->displayName() : "its top";
  Logr::log(kLogCurious, windowTitle().toStdString() + " shows " +
                             std::to_string(view->model()->rowCount(view->rootIndex())) + " items of " + rootName);
}

void RepositoryWindow::observeSearchState() {
  NotificationCenter* center = controller_->dataModel()->notificationCenter();
  if (center == nullptr) return;
  // The center and the observer token are kept because removal needs both. Only one pair is held,
  // so an open has to be followed by willCloseRepository before the next open.
  searchCenter_ = center;
  searchObserver_ = center->addObserver(BrowserDataModel::kSearchDidUpdateNotification, {},
                                        [this](const Notification& notification) {
                                          if (controller_ != nullptr && controller_->itemBrowserController())
                                            actions_.didChangeSearchState(notification.userInfo);
                                        });
}

void RepositoryWindow::willCloseRepository() {
  spiral_->detach();
  if (searchCenter_ != nullptr) searchCenter_->removeObserver(searchObserver_);
  // Cleared so that the destructor does not remove the same observer a second time.
  searchCenter_ = nullptr;
  volumes_->clear();
  layers_->willCloseRepository();
  calendarWillCloseRepository();
}

// Clears first, so repeated calls do not double the entries, and a missing controller or root
// leaves the list empty.
void RepositoryWindow::reloadVolumes() {
  volumes_->clear();
  if (controller_ == nullptr) return;
  auto root = controller_->dataModel()->volsBrowserRoot();
  if (!root) return;
  for (const auto& volume : root->childNodes()) {
    // Passing the list as parent both appends the item and makes the list its owner.
    auto* item = new QListWidgetItem(text(volume->displayName()), volumes_);
    item->setToolTip(text(volume->name()));
  }
}

void RepositoryWindow::setAutodisplay(bool on) {
  // Turning the window's own updates off would leave it unpainted behind a sheet; a
  // picture of what it showed stands over its contents instead.
  if (!on && frozenContents_ == nullptr && centralWidget() != nullptr) {
    frozenContents_ = new QLabel(centralWidget());
    frozenContents_->setObjectName(QStringLiteral("frozenContents"));
    // The new label is still hidden at this point, so it does not show up in its own picture.
    frozenContents_->setPixmap(centralWidget()->grab());
    frozenContents_->setGeometry(centralWidget()->rect());
    frozenContents_->show();
    frozenContents_->raise();
  } else if (on && frozenContents_ != nullptr) {
    // Deleting the label uncovers the live contents beneath. Calls do not nest: a second switch
    // off keeps the first picture, and one switch on removes it.
    delete frozenContents_;
    frozenContents_ = nullptr;
  }
}

void RepositoryWindow::closeWindow() { close(); }

void RepositoryWindow::showWindow() {
  show();
  raise();
  activateWindow();
}

void RepositoryWindow::initiateSearchForString(const std::string& searchText) {
  if (controller_ == nullptr || !controller_->itemBrowserController()) return;
  actions_.initiateSearchForString(searchText);
}

// ---- View state ----

bool RepositoryWindow::hasSavedViewState() const {
  std::error_code error;
  // With an error code passed in, a path that cannot be examined answers false instead of
  // throwing.
  return std::filesystem::exists(viewStateURL(), error);
}

// Prefers the UUID stored for the archive and falls back to a hash of its path, so the fallback
// changes when the path does. A hash value of 0x1a2b gives "hash-1a2b". The longest result is 5
// characters plus 16 hex digits and the end mark, 22 in all, which fits the buffer of 32.
std::string RepositoryWindow::documentIdentifier() const {
  const std::string path = controller_ != nullptr ? controller_->repositoryPath() : std::string();
  if (auto stored = RepositoryStatus::storedUUIDForRepositoryURL(path)) return *stored;
  char hash[32];
  std::snprintf(hash, sizeof hash, "hash-%lx", static_cast<unsigned long>(std::hash<std::string>{}(path)));
  return hash;
}

// The returned object belongs to the window and is gone when the window is.
KeyValueObservable* RepositoryWindow::windowController() const { return state_.get(); }

// geometry() leaves out the title bar and borders, and setFrame sets the same rectangle, so a
// saved value puts the window back in the same place.
ViewStateRect RepositoryWindow::frame() const {
  const QRect g = geometry();
  return ViewStateRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void RepositoryWindow::setFrame(const ViewStateRect& frame) {
  // Fractions are cut off, not rounded: 100.7 becomes 100.
  setGeometry(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
}

void RepositoryWindow::showEvent(QShowEvent* event) {
  // Show events come again whenever a hidden window reappears; the flag keeps a later one from
  // putting the restored state over what the user has changed since.
  if (!shownOnce_) {
    shownOnce_ = true;
    orderWindow(true);
    // The restored view and sidebars show in the toolbar's controls.
    validateToolbar();
  }
  QMainWindow::showEvent(event);
}

void RepositoryWindow::closeEvent(QCloseEvent* event) {
  // A window can be shown and closed again, but the controller and the listeners of closed() hear
  // of it once. orderWindow runs first, while the views and the controller are still in place, and
  // the signal comes last.
  if (!closedOnce_) {
    closedOnce_ = true;
    orderWindow(false);
    layers_->closeOverlay();
    if (controller_ != nullptr) controller_->windowWillClose();
    emit closed();
  }
  QMainWindow::closeEvent(event);
}

}  // namespace kavrell

namespace kavrell {

// ---- Archive commands ----

void RepositoryWindow::captureToRepository() {
  // Like the other commands in this section, it only passes the call on, and does nothing once
  // detachController has run.
  if (controller_ != nullptr) controller_->captureToRepository();
}

void RepositoryWindow::recaptureItems(const Nodes& items) {
  if (controller_ != nullptr) controller_->recaptureItems(items);
}

void RepositoryWindow::combineItems(const Nodes& items) {
  if (controller_ != nullptr) controller_->combineItems(items);
}

void RepositoryWindow::deleteItems(const Nodes& items) {
  if (controller_ != nullptr) controller_->deleteItems(items);
}

void RepositoryWindow::verifyRepository() {
  if (controller_ != nullptr) controller_->verifyRepository();
}

void RepositoryWindow::compactRepository() {
  if (controller_ != nullptr) controller_->compactRepository();
}

// ---- Drops ----

std::optional<std::vector<std::string>> RepositoryWindow::dropPaths(const QMimeData* data) {
  // An empty optional means that the drop is refused. Entering, moving and dropping all ask here,
  // so they judge the data by the same rule, including whether an archive is open.
  if (data == nullptr || controller_ == nullptr) return std::nullopt;
  std::vector<std::string> types;
  for (const QString& format : data->formats()) types.push_back(format.toStdString());
  const QByteArray list = data->data(QString::fromLatin1(RepositoryWindowDrop::kUriListType));
  // The view points into list, which lives until this method returns; the paths handed back are
  // strings of their own.
  return RepositoryWindowDrop::pathsToCapture(controller_->dataModel()->isOpen(), types,
                                              std::string_view(list.constData(), size_t(list.size())));
}

void RepositoryWindow::dragEnterEvent(QDragEnterEvent* event) {
  if ((event->possibleActions() & Qt::CopyAction) && dropPaths(event->mimeData())) {
    // Forces a copy even if the keys held down propose a move, so the source is not told that its
    // files were moved away.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    layers_->draggingEntered();
  } else {
    event->ignore();
    if (controller_->dataModel()->isOpen()) layers_->draggingExited();
  }
}

void RepositoryWindow::dragLeaveEvent(QDragLeaveEvent* event) {
  QMainWindow::dragLeaveEvent(event);
  if (controller_ != nullptr && controller_->dataModel()->isOpen()) layers_->draggingExited();
}

void RepositoryWindow::dragMoveEvent(QDragMoveEvent* event) {
  // The test is repeated for each move, so the answer follows the state at that moment. The
  // overlay is left alone here, as dragEnterEvent has already set it.
  if ((event->possibleActions() & Qt::CopyAction) && dropPaths(event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void RepositoryWindow::dropEvent(QDropEvent* event) {
  auto paths = dropPaths(event->mimeData());
  if (!paths) {
    Logr::debugMessage("the archive window refused a drop");
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  // Qt sends no leave event after a drop, so the overlay shown on entering has to be taken away
  // here.
  layers_->draggingExited();
  // The capture starts once the drag has ended.
  std::weak_ptr<RepositoryWindowController> weak = controller_->weak_from_this();
  // The paths are copied into the callback because the local ones are gone when it runs. The weak
  // pointer does not keep the controller alive through the delay: if it has gone by then, nothing
  // is captured.
  DispatchQueue::main().after(RepositoryWindowDrop::kCaptureDelay, [weak, captured = *paths] {
    if (auto controller = weak.lock()) controller->captureItems(captured);
  });
}

}  // namespace kavrell
