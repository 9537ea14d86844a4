// ApplicationMenu: the client's application menu as QActions, shared by every window
// that carries a menu bar. Each item names its command and, where the client's
// validation or the hold commands read one, a tag: 1611 (activity monitor window),
// 1620 (status window), 1800 (hold until…), 1801–1898 (hold for (tag − 1800) × 30
// minutes) and 1899 (resume schedules).
//
// What an item does and whether it is enabled are callbacks that the launch code
// fills; items are validated each time their menu is about to show. GUI thread only.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;

namespace kavrell {

struct ApplicationMenuItem {
  std::string command;  // the action's name, e.g. "holdSchedules"
  int tag = 0;          // 0: none
};

class ApplicationMenu : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMonitorWindowTag = 1611;
  static constexpr int kStatusWindowTag = 1620;
  static constexpr int kHoldUntilTag = 1800;
  static constexpr int kResumeSchedulesTag = 1899;

  using Perform = std::function<void(const ApplicationMenuItem& item)>;
  using Validate = std::function<bool(const ApplicationMenuItem& item)>;

  explicit ApplicationMenu(QObject* parent = nullptr);
  ~ApplicationMenu() override;

  // A recent archive as File > Open Recent lists it.
  struct RecentItem {
    std::string title;
    std::string path;
  };
  using RecentItems = std::function<std::vector<RecentItem>()>;
  using OpenRecent = std::function<void(const std::string& path)>;

  // Nothing happens and every item is enabled until these are set.
  void setPerform(Perform perform) { perform_ = std::move(perform); }
  // File > Open Recent: its items, read each time it shows, and what choosing one does.
  void setRecentDocuments(RecentItems items, OpenRecent open);
  QMenu* recentMenu() const { return recentMenu_; }
  void setValidate(Validate validate) { validate_ = std::move(validate); }

  // Adds the menus to a window's menu bar.
  void addTo(QMenuBar& bar) const;
  // Enables each item as the validation answers.
  void validate(QMenu& menu) const;

  const std::vector<QMenu*>& menus() const { return menuList_; }
  // The action of the command (and tag), or nullptr.
  QAction* action(const std::string& command, int tag = 0) const;
  QAction* actionWithTag(int tag) const;
  static ApplicationMenuItem itemOf(const QAction& action);

 private:
  QMenu* addMenu(const QString& title);
  QAction* addItem(QMenu& menu, const QString& title, const std::string& command, int tag = 0);

  std::vector<std::unique_ptr<QMenu>> menuOwners_;
  std::vector<QMenu*> menuList_;
  void fillRecentMenu();

  Perform perform_;
  Validate validate_;
  QMenu* recentMenu_ = nullptr;
  RecentItems recentItems_;
  OpenRecent openRecent_;
};

}  // namespace kavrell
