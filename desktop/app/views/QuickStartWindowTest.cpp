#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "desktop/app/model/QuickStartModel.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/QuickStartWindow.h"
#include "desktop/testing/Screenshot.h"

namespace kavrell {
namespace {

// The quick-start window on a real X server, as the client opens it at launch.
TEST(QuickStartWindowTest, OpensWithTheRecentArchivesAndTheApplicationMenu) {
  int argc = 1;
  char name[] = "kavrell-client";
  char* argv[] = {name, nullptr};
  ClientApplication client(argc, argv);
  std::vector<std::string> opened;
  QuickStartActions actions;
  actions.openArchive = [&](const std::string& path) {
    opened.push_back(path);
    return true;
  };
  QuickStartModel model(
      [] { return std::vector<std::string>{"/home/a/Work.varnia", "/mnt/b/Work.varnia", "/home/a/Photos.varnia"}; },
      actions);
  QuickStartWindow window(model, &client.menu());
  window.resize(480, 360);
  window.openQuickStartWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QImage picture = testing::saveScreenshot(window, QStringLiteral("QuickStartWindow"));
  EXPECT_FALSE(testing::isBlank(picture));
  EXPECT_GE(picture.width(), 300);

  // Choosing a recent archive through the pop-up opens it and closes the window.
  // The pop-up runs its own loop inside the click, so the keys are sent from a timer
  // once it shows (and Escape ends it should the keys miss).
  QTimer chooser;
  int waited = 0;
  QObject::connect(&chooser, &QTimer::timeout, [&] {
    QMenu* menu = window.recentMenu();
    if (menu->isVisible()) {
      QTest::keyClick(menu, Qt::Key_Down);
      QTest::keyClick(menu, Qt::Key_Return);
      chooser.stop();
    } else if (++waited > 500) {
      menu->close();
      chooser.stop();
    }
  });
  chooser.start(10);
  QTest::mouseClick(window.recentButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
  ASSERT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace kavrell
