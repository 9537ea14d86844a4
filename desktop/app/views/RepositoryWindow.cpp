#include "desktop/app/views/RepositoryWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QShowEvent>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "desktop/app/views/RepositoryWindowState.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/Logr.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

// The left sidebar's tabs and the right sidebar's, by their 1-based selections.
const char* const kLeftTabs[] = {"calendar", "roots"};
const char* const kRightTabs[] = {"Info", "Actions", "Stacks", "Schedule", "Log"};

// Pane widths before the window's fitting has run: sidebars, centre.
constexpr int kLeftWidth = 200;
constexpr int kRightWidth = 240;
constexpr int kCentreWidth = 560;
// The layer browser's share of the centre while it is shown.
constexpr int kLayerBrowserHeight = 95;

QString text(const std::string& s) { return QString::fromStdString(s); }

QWidget* emptyTab(const char* name) {
  auto* tab = new QWidget;
  tab->setObjectName(QString::fromLatin1(name));
  return tab;
}

}  // namespace

RepositoryWindow::RepositoryWindow(RepositoryWindowController& controller, QWidget* parent)
    : QMainWindow(parent), controller_(&controller) {
  state_ = std::make_unique<RepositoryWindowState>(*this);
  setObjectName(QStringLiteral("RepositoryWindow"));
  setMinimumWidth(kMinimumWidth);
  buildPanes();
  buildToolbar();
  resize(kLeftWidth + kCentreWidth + kRightWidth, 560);
  controller_->attachWindow(this);
}

RepositoryWindow::~RepositoryWindow() {
  if (controller_ != nullptr && controller_->window() == this) controller_->attachWindow(nullptr);
}

void RepositoryWindow::detachController() { controller_ = nullptr; }

// ---- Parts ----

void RepositoryWindow::buildPanes() {
  sidebarSplit_ = new QSplitter(Qt::Horizontal, this);
  sidebarSplit_->setObjectName(QStringLiteral("sidebarSplitView"));
  sidebarSplit_->setChildrenCollapsible(true);

  leftTabs_ = new QTabWidget;
  leftTabs_->setObjectName(QStringLiteral("leftSidebarTabView"));
  leftTabs_->addTab(emptyTab(kLeftTabs[0]), QStringLiteral("Calendar"));
  volumes_ = new QListWidget;
  volumes_->setObjectName(QString::fromLatin1(kLeftTabs[1]));
  leftTabs_->addTab(volumes_, QStringLiteral("Volumes"));
  leftTabs_->setCurrentIndex(1);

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
  // Layer navigation is not here yet: its pane stays collapsed.
  browserSplit_->setSizes({0, 1});

  rightTabs_ = new QTabWidget;
  rightTabs_->setObjectName(QStringLiteral("rightSidebarTabView"));
  for (const char* tab : kRightTabs) rightTabs_->addTab(emptyTab(tab), QString::fromLatin1(tab));
  connect(rightTabs_, &QTabWidget::currentChanged, this, [](int index) {
    if (index > 0) Logr::log(kLogDebug, std::string("The sidebar tab ") + kRightTabs[index] + " has nothing to show yet");
  });
  connect(leftTabs_, &QTabWidget::currentChanged, this, [](int index) {
    if (index == 0) Logr::log(kLogDebug, "The calendar has nothing to show yet");
  });

  sidebarSplit_->addWidget(leftTabs_);
  sidebarSplit_->addWidget(browserSplit_);
  sidebarSplit_->addWidget(rightTabs_);
  sidebarSplit_->setStretchFactor(1, 1);
  sidebarSplit_->setSizes({kLeftWidth, kCentreWidth, kRightWidth});
  setCentralWidget(sidebarSplit_);
}

void RepositoryWindow::setBrowserWidget(QWidget* browser) {
  if (browser_ != nullptr) delete browser_;
  browser_ = browser;
  if (browser_ != nullptr) browserHolder_->layout()->addWidget(browser_);
}

bool RepositoryWindow::layerBrowserVisible() const {
  const QList<int> sizes = browserSplit_->sizes();
  return !sizes.isEmpty() && sizes.front() > 0;
}

void RepositoryWindow::buildToolbar() {
  toolbar_ = new QToolBar(QStringLiteral("RepositoryToolbar"), this);
  toolbar_->setObjectName(QStringLiteral("RepositoryToolbar"));
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  addToolBar(Qt::TopToolBarArea, toolbar_);
  for (const std::string& identifier : RepositoryWindowState::defaultToolbarItemIdentifiers())
    addToolbarItem(identifier);
}

void RepositoryWindow::addToolbarItem(const std::string& identifier) {
  // An identifier is never shown twice.
  if (toolbarAction(identifier) != nullptr) return;
  QAction* action = nullptr;
  if (identifier == "space") {
    auto* space = new QWidget;
    space->setFixedWidth(12);
    action = toolbar_->addWidget(space);
  } else if (identifier == "flexible space") {
    auto* space = new QWidget;
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    action = toolbar_->addWidget(space);
  } else if (identifier == "Search") {
    searchField_ = new QLineEdit;
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setPlaceholderText(QStringLiteral("Search"));
    searchField_->setToolTip(QStringLiteral("Search for items in archive"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setFixedSize(kSearchFieldWidth, kSearchFieldHeight + 4);
    connect(searchField_, &QLineEdit::returnPressed, this, [this] { perform("searchRepository", 0); });
    action = toolbar_->addWidget(searchField_);
  } else if (identifier == "ViewMode" || identifier == "CalendarSideMode" || identifier == "InfoSideMode") {
    auto* control = new QWidget;
    control->setObjectName(text(identifier));
    auto* layout = new QHBoxLayout(control);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* group = new QActionGroup(control);
    const bool views = identifier == "ViewMode";
    const std::vector<QString> segments = views ? std::vector<QString>{"Icons", "List", "Columns"}
                                          : identifier == "CalendarSideMode" ? std::vector<QString>{"Left"}
                                                                             : std::vector<QString>{"Right"};
    for (size_t i = 0; i < segments.size(); ++i) {
      auto* segment = new QAction(segments[i], group);
      segment->setCheckable(true);
      auto* button = new QToolButton;
      button->setDefaultAction(segment);
      layout->addWidget(button);
      const int index = int(i);
      connect(segment, &QAction::triggered, this, [this, identifier, index] {
        perform(identifier == "ViewMode" ? "changeView" : identifier == "CalendarSideMode" ? "toggleLeftSidebar"
                                                                                          : "toggleRightSidebar",
                index);
      });
    }
    group->setExclusive(views);
    control->setToolTip(views ? QStringLiteral("Choose between icon, list, column views")
                              : identifier == "InfoSideMode" ? QStringLiteral("Choose or hide right sidebar content")
                                                             : QStringLiteral("Left Sidebar"));
    action = toolbar_->addWidget(control);
  } else {
    const ToolbarTableRow* row = RepositoryWindowState::toolbarRow(identifier);
    if (row == nullptr) return;
    action = toolbar_->addAction(text(row->label));
    action->setToolTip(text(row->toolTip));
    action->setData(QVariant::fromValue<qlonglong>(row->tag));
    const std::string name = row->action;
    const long tag = row->tag;
    connect(action, &QAction::triggered, this, [this, name, tag] { perform(name, tag); });
  }
  action->setObjectName(text(identifier));
  toolbarItems_.emplace_back(identifier, action);
}

std::vector<std::string> RepositoryWindow::toolbarItemIdentifiers() const {
  std::vector<std::string> identifiers;
  for (const auto& item : toolbarItems_) identifiers.push_back(item.first);
  return identifiers;
}

QAction* RepositoryWindow::toolbarAction(const std::string& identifier) const {
  if (identifier == "space" || identifier == "flexible space") return nullptr;
  for (const auto& item : toolbarItems_)
    if (item.first == identifier) return item.second;
  return nullptr;
}

void RepositoryWindow::perform(const std::string& action, long tag) {
  if (perform_) {
    perform_(action, tag);
    return;
  }
  performBuiltIn(action, tag);
}

// The commands the window carries out itself when no command set is installed.
void RepositoryWindow::performBuiltIn(const std::string& action, long tag) {
  if (controller_ == nullptr) return;
  if (action == "searchRepository" && controller_->viewCriteria()) {
    controller_->viewCriteria()->setSearchString(searchField_->text().toStdString());
    controller_->viewCriteria()->fireDidChangeNotification();
  } else if (action == "changeView" && controller_->itemBrowserController()) {
    controller_->itemBrowserController()->changeView(int(tag));
  } else if (action == "toggleLeftSidebar") {
    setLeftSidebarViewSelection(leftSidebarViewSelection() == 0 ? 2 : 0);
  } else if (action == "toggleRightSidebar") {
    setRightSidebarViewSelection(rightSidebarViewSelection() == 0 ? 1 : 0);
  } else {
    Logr::log(kLogDebug, "The command " + action + " is not available in this window yet");
  }
}

// ---- Sidebars ----

int RepositoryWindow::leftSidebarViewSelection() const {
  if (leftTabs_->isHidden() || sidebarSplit_->sizes().value(0) == 0) return 0;
  return leftTabs_->currentIndex() + 1;
}

void RepositoryWindow::setLeftSidebarViewSelection(int selection) {
  if (selection <= 0 || selection > int(std::size(kLeftTabs))) {
    leftTabs_->hide();
    return;
  }
  leftTabs_->show();
  leftTabs_->setCurrentIndex(selection - 1);
}

int RepositoryWindow::rightSidebarViewSelection() const {
  if (rightTabs_->isHidden() || sidebarSplit_->sizes().value(2) == 0) return 0;
  return rightTabs_->currentIndex() + 1;
}

void RepositoryWindow::setRightSidebarViewSelection(int selection) {
  if (selection <= 0 || selection > int(std::size(kRightTabs))) {
    rightTabs_->hide();
    return;
  }
  rightTabs_->show();
  rightTabs_->setCurrentIndex(selection - 1);
}

// ---- The archive ----

void RepositoryWindow::didOpenRepository() {
  if (controller_ == nullptr) return;
  auto repository = controller_->dataModel()->repository();
  if (repository) setWindowTitle(text(repository->displayName()));
  reloadVolumes();
}

void RepositoryWindow::willCloseRepository() { volumes_->clear(); }

void RepositoryWindow::reloadVolumes() {
  volumes_->clear();
  if (controller_ == nullptr) return;
  auto root = controller_->dataModel()->volsBrowserRoot();
  if (!root) return;
  for (const auto& volume : root->childNodes()) {
    auto* item = new QListWidgetItem(text(volume->displayName()), volumes_);
    item->setToolTip(text(volume->name()));
  }
}

void RepositoryWindow::setAutodisplay(bool on) { setUpdatesEnabled(on); }

void RepositoryWindow::closeWindow() { close(); }

void RepositoryWindow::showWindow() {
  show();
  raise();
  activateWindow();
}

void RepositoryWindow::initiateSearchForString(const std::string& searchText) {
  if (searchField_ == nullptr) return;
  searchField_->setText(text(searchText));
  searchField_->setFocus();
  perform("searchRepository", 0);
}

// ---- View state ----

bool RepositoryWindow::hasSavedViewState() const {
  std::error_code error;
  return std::filesystem::exists(viewStateURL(), error);
}

std::string RepositoryWindow::documentIdentifier() const {
  const std::string path = controller_ != nullptr ? controller_->repositoryPath() : std::string();
  if (auto stored = RepositoryStatus::storedUUIDForRepositoryURL(path)) return *stored;
  char hash[32];
  std::snprintf(hash, sizeof hash, "hash-%lx", static_cast<unsigned long>(std::hash<std::string>{}(path)));
  return hash;
}

KeyValueObservable* RepositoryWindow::windowController() const { return state_.get(); }

ViewStateRect RepositoryWindow::frame() const {
  const QRect g = geometry();
  return ViewStateRect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void RepositoryWindow::setFrame(const ViewStateRect& frame) {
  setGeometry(int(frame.x), int(frame.y), int(frame.width), int(frame.height));
}

void RepositoryWindow::showEvent(QShowEvent* event) {
  if (!shownOnce_) {
    shownOnce_ = true;
    orderWindow(true);
  }
  QMainWindow::showEvent(event);
}

void RepositoryWindow::closeEvent(QCloseEvent* event) {
  if (!closedOnce_) {
    closedOnce_ = true;
    orderWindow(false);
    if (controller_ != nullptr) controller_->windowWillClose();
    emit closed();
  }
  QMainWindow::closeEvent(event);
}

}  // namespace kavrell
