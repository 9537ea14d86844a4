// RepositoryMenus: the archive window's own menus (Edit, View, Archive) as QActions
// that carry the command's action name and tag. Each menu is validated through the
// window's actions just before it shows: enabled, checked and, where validation gives
// one, the title. Owned by its window. GUI thread only.
#pragma once

#include <QObject>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace kavrell {

class RepositoryWindow;

class RepositoryMenus : public QObject {
  Q_OBJECT

 public:
  explicit RepositoryMenus(RepositoryWindow& window);
  ~RepositoryMenus() override;

  const std::vector<QMenu*>& menus() const { return menus_; }
  // The item with the action name and tag, or nullptr.
  QAction* action(const std::string& name, long tag = 0) const;
  // Validates every item of the menu now.
  void validate(QMenu& menu);

 private:
  QMenu* addMenu(const QString& title);
  QAction* addItem(QMenu& menu, const QString& title, const std::string& name, long tag, bool checkable = false);

  RepositoryWindow& window_;
  std::vector<QMenu*> menus_;
};

}  // namespace kavrell
