/*
 * Builds the menus once, in the constructor, and sends their commands through one pair of
 * callbacks. An item carries its command as a property and its tag as action data; itemOf reads
 * both back when the item is triggered, validated or looked up. The parts that change are
 * refreshed as a menu is about to show: a top-level menu validates its items, and the recent menu
 * is filled again from its own callback.
 */
#include "desktop/app/views/ApplicationMenu.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace kavrell {
namespace {

const char* const kCommandProperty = "kavrellCommand";

// The hold durations the schedules menu offers, in half hours.
const int kHoldHalfHours[] = {1, 2, 4, 8, 16};

// Past the first two cases the count is halved as an integer: 4 gives "Hold for 2 Hours". An odd
// count such as 3 would be cut to 1, so further entries in the table must be even.
QString holdTitle(int halfHours) {
  if (halfHours == 1) return QObject::tr("Hold for 30 Minutes");
  if (halfHours == 2) return QObject::tr("Hold for 1 Hour");
  return QObject::tr("Hold for %1 Hours").arg(halfHours / 2);
}

}  // namespace

ApplicationMenu::ApplicationMenu(QObject* parent) : QObject(parent) {
  QMenu* app = addMenu(tr("&Kavrell"));
  addItem(*app, tr("Preferences\u2026"), "openPreferences")->setShortcut(QKeySequence::Preferences);
  addItem(*app, tr("Authorization\u2026"), "openPreferencesToAuthorization");
  app->addSeparator();
  addItem(*app, tr("Visit Web Site"), "visitWebSite");
  addItem(*app, tr("Report Trouble\u2026"), "reportTrouble");
  app->addSeparator();
  addItem(*app, tr("Uninstall and Quit"), "terminateAndUninstall");
  addItem(*app, tr("Quit Kavrell"), "terminate")->setShortcut(QKeySequence::Quit);

  QMenu* file = addMenu(tr("&File"));
  addItem(*file, tr("New Archive\u2026"), "newDocument")->setShortcut(QKeySequence::New);
  addItem(*file, tr("New Action\u2026"), "newActionDocument");
  addItem(*file, tr("Open\u2026"), "openDocument")->setShortcut(QKeySequence::Open);
  // Made by the File menu itself, not by this class's addMenu, so it stays out of menuList_: addTo
  // does not put it on the bar and action() does not search it.
  recentMenu_ = file->addMenu(tr("Open Recent"));
  recentMenu_->setObjectName(QStringLiteral("openRecent"));
  connect(recentMenu_, &QMenu::aboutToShow, this, [this] { fillRecentMenu(); });
  file->addSeparator();
  addItem(*file, tr("Repair Archive\u2026"), "repairDocument");
  addItem(*file, tr("Recover Archive from Stack\u2026"), "recoverRepositoryFromStack");
  addItem(*file, tr("Capture Assistant\u2026"), "runCaptureAssistant");

  QMenu* schedules = addMenu(tr("&Schedules"));
  addItem(*schedules, tr("Hold Until\u2026"), "holdSchedules", kHoldUntilTag);
  // The tag carries the duration: 4 half hours gives 1800 + 4 = 1804, a hold of 120 minutes.
  // Counts must stay below 99, where the resume tag lies.
  for (int halfHours : kHoldHalfHours) addItem(*schedules, holdTitle(halfHours), "holdSchedules", kHoldUntilTag + halfHours);
  addItem(*schedules, tr("Resume Schedules"), "resumeSchedules", kResumeSchedulesTag);

  QMenu* window = addMenu(tr("&Window"));
  addItem(*window, tr("Activity Monitor"), "orderMonitorWindowFront", kMonitorWindowTag);
  addItem(*window, tr("Status"), "orderStatusWindowFront", kStatusWindowTag);
  window->addSeparator();
  addItem(*window, tr("Actions"), "openActionsWindow");
  addItem(*window, tr("Log"), "openLogWindow");
  window->addSeparator();
  addItem(*window, tr("Bring All to Front"), "arrangeInFront");
}

ApplicationMenu::~ApplicationMenu() = default;

void ApplicationMenu::setRecentDocuments(RecentItems items, OpenRecent open) {
  recentItems_ = std::move(items);
  openRecent_ = std::move(open);
}

// Clearing first deletes the previous entries along with their connections, so repeated showings
// do not pile up.
void ApplicationMenu::fillRecentMenu() {
  recentMenu_->clear();
  const std::vector<RecentItem> items = recentItems_ ? recentItems_() : std::vector<RecentItem>();
  for (const RecentItem& item : items) {
    QAction* action = recentMenu_->addAction(QString::fromStdString(item.title));
    action->setToolTip(QString::fromStdString(item.path));
    // The handler keeps its own copy, since the list is gone by the time an entry is chosen.
    const std::string path = item.path;
    connect(action, &QAction::triggered, this, [this, path] {
      if (openRecent_) openRecent_(path);
    });
  }
  if (items.empty()) recentMenu_->addAction(tr("No Recent Archives"))->setEnabled(false);
}

// The menu has no parent widget because several menu bars share it; menuOwners_ keeps it alive and
// menuList_ keeps the bar order.
QMenu* ApplicationMenu::addMenu(const QString& title) {
  menuOwners_.push_back(std::make_unique<QMenu>(title));
  QMenu* menu = menuOwners_.back().get();
  menuList_.push_back(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, menu] { validate(*menu); });
  return menu;
}

QAction* ApplicationMenu::addItem(QMenu& menu, const QString& title, const std::string& command, int tag) {
  QAction* action = menu.addAction(title);
  action->setProperty(kCommandProperty, QString::fromStdString(command));
  // Untagged items store no data, which itemOf reads back as 0.
  if (tag != 0) action->setData(tag);
  connect(action, &QAction::triggered, this, [this, action] {
    // Looked up at the moment of the click, so the callback can be set or replaced after the menus
    // are built.
    if (perform_) perform_(itemOf(*action));
  });
  return action;
}

// QMenuBar does not take ownership, so the menus last as long as this object, not as long as a
// window.
void ApplicationMenu::addTo(QMenuBar& bar) const {
  for (QMenu* menu : menuList_) bar.addMenu(menu);
}

void ApplicationMenu::validate(QMenu& menu) const {
  for (QAction* action : menu.actions()) {
    // Neither kind carries a command; asking the callback about them could disable the whole Open
    // Recent submenu.
    if (action->isSeparator() || action->menu() != nullptr) continue;
    action->setEnabled(!validate_ || validate_(itemOf(*action)));
  }
}

ApplicationMenuItem ApplicationMenu::itemOf(const QAction& action) {
  return {action.property(kCommandProperty).toString().toStdString(), action.data().toInt()};
}

// Tag 0 accepts whichever item of the command comes first: "holdSchedules" alone finds Hold Until,
// while "holdSchedules" with 1802 finds the one-hour hold.
QAction* ApplicationMenu::action(const std::string& command, int tag) const {
  for (QMenu* menu : menuList_) {
    for (QAction* action : menu->actions()) {
      ApplicationMenuItem item = itemOf(*action);
      if (item.command == command && (tag == 0 || item.tag == tag)) return action;
    }
  }
  return nullptr;
}

// Separators also read as tag 0 and must be skipped.
QAction* ApplicationMenu::actionWithTag(int tag) const {
  for (QMenu* menu : menuList_) {
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator() && itemOf(*action).tag == tag) return action;
    }
  }
  return nullptr;
}

}  // namespace kavrell
