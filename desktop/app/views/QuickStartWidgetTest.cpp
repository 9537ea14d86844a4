/*
 * Drives the quick-start window and the client application object with simulated clicks, triggered
 * menu actions and window activation. In the fixture tests the model reads the recent archives
 * through a lambda and reports back through callbacks that write to the fixture's fields, so a
 * test changes a field, acts on the window, and then checks both the widgets and what was
 * recorded. The last test builds a client of its own and also checks what its destruction undoes.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/model/QuickStartModel.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/QuickStartWindow.h"
#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/views/AlertDialog.h"

namespace kavrell {
namespace {

// The callbacks capture this, so the fixture has to outlive the models built from actions_. They
// are set in the constructor, before a test body copies or passes them on.
class QuickStartWidgetTest : public ::testing::Test {
 protected:
  QuickStartWidgetTest() {
    // The path is recorded even when the open is made to fail, so failed attempts show up in
    // opened_ too.
    actions_.openArchive = [this](const std::string& path) {
      opened_.push_back(path);
      return openSucceeds_;
    };
    actions_.newArchive = [this] { calls_.push_back("new archive"); };
    actions_.autoShow = [this] { return autoShow_; };
    actions_.setAutoShow = [this](bool show) { autoShow_ = show; };
  }

  std::vector<std::string> recent_{"/home/a/Work.varnia", "/mnt/b/Work.varnia", "/home/a/Photos.varnia"};
  std::vector<std::string> opened_, calls_;
  bool openSucceeds_ = true;
  bool autoShow_ = true;
  QuickStartActions actions_;
};

// Joins each action's tag and text, so one comparison covers order, numbering and titles.
std::vector<std::string> menuTexts(const QMenu& menu) {
  std::vector<std::string> texts;
  for (QAction* action : menu.actions()) texts.push_back(std::to_string(action->data().toInt()) + " " + action->text().toStdString());
  return texts;
}

TEST_F(QuickStartWidgetTest, RecentPopUpListsTheArchivesAndOpensTheChosenOne) {
  QuickStartModel model([this] { return recent_; }, actions_);
  QuickStartWindow window(model, nullptr);
  window.openQuickStartWindow();
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.recentButton()->isEnabled());
  // Two archives share the name Work.varnia and are told apart by their folders, a and b;
  // Photos.varnia is unique and gets no suffix.
  EXPECT_EQ(menuTexts(*window.recentMenu()),
            (std::vector<std::string>{"0 Work.varnia \u2014 a", "1 Work.varnia \u2014 b", "2 Photos.varnia"}));
  EXPECT_TRUE(window.autoShowBox()->isChecked());

  openSucceeds_ = false;
  window.recentMenu()->actions()[1]->trigger();
  EXPECT_TRUE(window.isVisible());  // a failed open leaves the window
  openSucceeds_ = true;
  window.recentMenu()->actions()[2]->trigger();
  EXPECT_FALSE(window.isVisible());
  // Both attempts are listed: index 1, which failed, and index 2, which closed the window.
  EXPECT_EQ(opened_, (std::vector<std::string>{"/mnt/b/Work.varnia", "/home/a/Photos.varnia"}));

  // Opening again rebuilds the list from the current recent archives.
  recent_.clear();
  window.openQuickStartWindow();
  EXPECT_TRUE(window.recentMenu()->actions().empty());
  EXPECT_FALSE(window.recentButton()->isEnabled());
}

TEST_F(QuickStartWidgetTest, ButtonsAndCheckBoxReachTheModel) {
  QuickStartModel model([this] { return recent_; }, actions_);
  QuickStartWindow window(model, nullptr);
  window.openQuickStartWindow();
  // The window has no accessor for these buttons, so the right one is found by its title.
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->text() == QString::fromUtf8(QuickStartModel::kNewArchiveTitle)) QTest::mouseClick(button, Qt::LeftButton);
  }
  // autoShow_ starts as true, so one click must carry false through the model to the callback.
  QTest::mouseClick(window.autoShowBox(), Qt::LeftButton);
  EXPECT_EQ(calls_, (std::vector<std::string>{"new archive"}));
  EXPECT_FALSE(autoShow_);
}

TEST_F(QuickStartWidgetTest, AnotherMainWindowClosesIt) {
  QuickStartModel model([this] { return recent_; }, actions_);
  QuickStartWindow window(model, nullptr);
  window.openQuickStartWindow();
  QWidget alert;  // not a main window: the quick start stays
  alert.show();
  alert.activateWindow();
  QApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  QMainWindow archive;
  archive.show();
  archive.activateWindow();
  // Activation reaches the window through the event loop, so the test waits up to two seconds for
  // it to close.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 2000));
}

TEST(ClientApplicationTest, InstallsDialogsAndCarriesTheTaggedMenu) {
  int argc = 1;
  char name[] = "kavrell-client";
  char* argv[] = {name, nullptr};
  // Held by pointer so that the client can be destroyed before the test ends and the presenter
  // checked afterwards.
  auto client = std::make_unique<ClientApplication>(argc, argv);
  EXPECT_NE(dynamic_cast<AlertDialogPresenter*>(alertPresenter().get()), nullptr);

  ApplicationMenu& menu = client->menu();
  std::set<int> tags;
  for (QMenu* submenu : menu.menus()) {
    // An action without data reads as 0, so separators and other untagged entries are passed over.
    for (QAction* action : submenu->actions()) {
      if (action->data().toInt() != 0) tags.insert(action->data().toInt());
    }
  }
  EXPECT_EQ(tags, (std::set<int>{1611, 1620, 1800, 1801, 1802, 1804, 1808, 1816, 1899}));

  std::vector<std::string> performed;
  menu.setPerform([&](const ApplicationMenuItem& item) { performed.push_back(item.command + " " + std::to_string(item.tag)); });
  menu.setValidate([](const ApplicationMenuItem& item) { return item.tag != 1620; });
  // Triggering 1802 must reach the perform callback once, with its command and tag; validating the
  // menus below must add nothing to performed.
  menu.actionWithTag(1802)->trigger();
  for (QMenu* submenu : menu.menus()) menu.validate(*submenu);
  EXPECT_FALSE(menu.actionWithTag(1620)->isEnabled());
  EXPECT_TRUE(menu.actionWithTag(1611)->isEnabled());
  EXPECT_EQ(performed, (std::vector<std::string>{"holdSchedules 1802"}));

  QuickStartModel model([] { return std::vector<std::string>{}; }, {});
  {
    // The inner scope ends the window before client.reset() destroys the menu it was built with.
    QuickStartWindow window(model, &menu);
    EXPECT_EQ(size_t(window.menuBar()->actions().size()), menu.menus().size());
  }
  client.reset();
  EXPECT_EQ(dynamic_cast<AlertDialogPresenter*>(alertPresenter().get()), nullptr);
}

}  // namespace
}  // namespace kavrell
