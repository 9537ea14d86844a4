// Every item a person can click, in the states a person meets: no enabled menu item,
// toolbar item or quick-start control is a command that only notes it is not available.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "desktop/app/model/ClientMenuCommands.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/QuickStartModel.h"
#include "desktop/app/model/RepositoryCommandTags.h"
#include "desktop/app/model/testing/DocumentTestSupport.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/ClientMenuWiring.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/QuickStartWindow.h"
#include "desktop/app/views/RepositoryMenus.h"
#include "desktop/app/views/RepositorySettingsPanelController.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowFactory.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/Keychain.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

constexpr int kHangLimitMs = 120000;

// Items whose work ends the process, waits for a person in a modal panel or starts the
// user's file manager: their handlers exist, and the test does not run them.
const std::set<std::string> kNotRunHere = {"terminate",     "terminateAndUninstall", "newDocument",
                                           "openDocument",  "holdSchedules",         "resumeSchedules",
                                           "revealEncryptionKeyFile:"};

std::vector<QAction*> leafActions(const QList<QAction*>& actions) {
  std::vector<QAction*> leaves;
  for (QAction* action : actions) {
    if (action->isSeparator()) continue;
    if (QMenu* sub = action->menu()) {
      for (QAction* inner : leafActions(sub->actions())) leaves.push_back(inner);
    } else {
      leaves.push_back(action);
    }
  }
  return leaves;
}

class EnabledItemsWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClientClasses();
    WBPersistentViewDocumentWindow::setViewStatesFolder(run_.at("ViewStates"));
    DocumentController::Hooks hooks;
    hooks.windowFactory = makeRepositoryWindowFactory(&client_.menu());
    documents_ = std::make_shared<DocumentController>(hooks, RecentDocuments(run_.at("recent.xbel")));
    // The client's own table of menu commands; without a delegate its handlers do nothing.
    commands_ = ClientMenuWiring::commands(nullptr);
    client_.menu().setPerform([this](const ApplicationMenuItem& item) { commands_->perform(item.command, item.tag); });
    client_.menu().setValidate(
        [this](const ApplicationMenuItem& item) { return commands_->handles(item.command, item.tag); });
  }
  void TearDown() override {
    for (const auto& document : std::vector<RepositoryDocument::Ref>(documents_->documents())) document->close();
    settle();
  }
  static void settle() {
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      drainMainQueue();
    }
  }
  RepositoryWindow* open(const std::string& path = testing::sharedSampleHistory().archive()) {
    ErrorValue error;
    document_ = documents_->openDocumentWithContentsOfPath(path, true, &error);
    if (!document_) return nullptr;
    auto controller = std::dynamic_pointer_cast<RepositoryWindowController>(document_->mainWindowController());
    return controller ? repositoryWindowOf(*controller) : nullptr;
  }
  // Waits until the window browses its archive.
  static bool browsing(RepositoryWindowController& controller) {
    return QTest::qWaitFor(
        [&] {
          drainMainQueue();
          return controller.itemBrowserController() && controller.dataModel()->isOpen() &&
                 controller.dataModel()->itemBrowserRoot();
        },
        kHangLimitMs);
  }

  // Runs every enabled menu and toolbar item of the window without, then with a
  // selection; none may note that its command is not available.
  void expectNoEnabledItemIsANoOp(RepositoryWindow& window) {
    ItemBrowserControllerModel& browser = *window.controller()->itemBrowserController();
    struct State {
      const char* name;
      bool select;
    } states[] = {{"no selection", false}, {"selection", true}};
    for (const State& state : states) {
      SCOPED_TRACE(state.name);
      if (state.select) {
        // The rows load in the background: select them once they are there.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
              settle();
              if (auto* items = qobject_cast<ItemBrowserView*>(window.browserWidget()))
                if (QAbstractItemView* view = items->currentItemView()) view->selectAll();
              settle();
              return !browser.selectedItems().empty();
            },
            kHangLimitMs));
      }
      EXPECT_EQ(browser.selectedItems().empty(), !state.select);
      std::vector<std::string> named;
      EXPECT_EQ(notAvailable(validatedMenuItems(window), named), std::vector<std::string>{});
      EXPECT_EQ(notAvailable(toolbarItems(window), named), std::vector<std::string>{});
      // The settings sheet is among what works.
      EXPECT_NE(std::find(named.begin(), named.end(), "Settings\u2026"), named.end());
    }
  }

  // Whether the window's menu item of each tag is enabled now.
  std::map<long, bool> enabledByTag(RepositoryWindow& window) {
    std::map<long, bool> enabled;
    for (QAction* item : validatedMenuItems(window)) {
      const long tag = item->property(RepositoryWindow::kTagProperty).toLongLong();
      if (tag != 0) enabled[tag] = item->isEnabled();
    }
    return enabled;
  }

  // Runs every enabled item and answers the names of those that logged that their
  // command is not available; `named` collects the enabled items' names.
  std::vector<std::string> notAvailable(const std::vector<QAction*>& items, std::vector<std::string>& named) {
    std::vector<std::string> failures;
    for (QAction* item : items) {
      if (!item->isEnabled()) continue;
      const std::string name = item->text().toStdString();
      const std::string command = ApplicationMenu::itemOf(*item).command;
      const std::string action = item->property(RepositoryWindow::kActionProperty).toString().toStdString();
      if (kNotRunHere.count(command) > 0 || kNotRunHere.count(action) > 0) continue;
      named.push_back(name);
      testing::SharedCaptureLogr log;
      item->trigger();
      settle();
      // A sheet the item opened is dismissed so the next one starts from the window.
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* sheet = qobject_cast<RepositorySettingsPanelController*>(top)) sheet->cancelSettingsSheet();
      log.logger()->flush();
      if (log.logger()->text().find("not available") != std::string::npos) failures.push_back(name);
    }
    return failures;
  }

  std::vector<QAction*> validatedMenuItems(RepositoryWindow& window) {
    std::vector<QAction*> items;
    for (QAction* top : window.menuBar()->actions()) {
      QMenu* menu = top->menu();
      if (menu == nullptr) continue;
      emit menu->aboutToShow();
      for (QAction* action : menu->actions())
        if (QMenu* sub = action->menu()) emit sub->aboutToShow();
      for (QAction* item : leafActions(menu->actions())) items.push_back(item);
    }
    return items;
  }

  std::vector<QAction*> toolbarItems(RepositoryWindow& window) {
    window.validateToolbar();
    std::vector<QAction*> items;
    for (QAction* action : window.toolbar()->actions())
      if (!action->property(RepositoryWindow::kActionProperty).toString().isEmpty()) items.push_back(action);
    for (QToolButton* button : window.toolbar()->findChildren<QToolButton*>())
      if (button->defaultAction() != nullptr &&
          !button->defaultAction()->property(RepositoryWindow::kActionProperty).toString().isEmpty())
        items.push_back(button->defaultAction());
    return items;
  }

  int argc_ = 1;
  char name_[16] = "kavrell-client";
  char* argv_[2] = {name_, nullptr};
  ClientApplication client_{argc_, argv_};
  testing::ProgramRun run_;
  std::shared_ptr<DocumentController> documents_;
  std::shared_ptr<ClientMenuCommands> commands_;
  RepositoryDocument::Ref document_;
};

TEST_F(EnabledItemsWidgetTest, WithoutAWindowOnlyWorkingApplicationItemsAreEnabled) {
  for (QMenu* menu : client_.menu().menus()) client_.menu().validate(*menu);
  std::vector<QAction*> items;
  for (QMenu* menu : client_.menu().menus())
    for (QAction* item : leafActions(menu->actions())) items.push_back(item);
  // What later work brings stays disabled until it comes.
  for (const char* command : {"openPreferences", "reportTrouble", "newActionDocument", "runCaptureAssistant",
                              "openActionsWindow", "openLogWindow", "recoverRepositoryFromStack"}) {
    QAction* item = client_.menu().action(command);
    ASSERT_NE(item, nullptr) << command;
    EXPECT_FALSE(item->isEnabled()) << command;
  }
  EXPECT_FALSE(client_.menu().actionWithTag(ApplicationMenu::kHoldUntilTag)->isEnabled());
  std::vector<std::string> named;
  EXPECT_EQ(notAvailable(items, named), std::vector<std::string>{});
  EXPECT_FALSE(named.empty());

  // The quick-start window as the client starts it: no new-action control.
  QuickStartActions actions;
  actions.newArchive = [] {};
  actions.openArchivePanel = [] {};
  QuickStartModel model([] { return std::vector<std::string>{}; }, actions);
  QuickStartWindow quickStart(model, nullptr);
  for (QPushButton* button : quickStart.findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->text().toStdString());
    const bool newAction = button->text() == QString::fromUtf8(QuickStartModel::kNewActionTitle);
    if (button != quickStart.recentButton()) {
      EXPECT_EQ(button->isEnabled(), !newAction);
    }
  }
}

TEST_F(EnabledItemsWidgetTest, InTheArchiveWindowNoEnabledItemIsANoOp) {
  RepositoryWindow* window = open();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(browsing(*window->controller()));

  // The window's new items carry their tags.
  for (long tag : {1112L, 1113L, 1131L, 1134L, 1135L, 1136L}) {
    bool found = false;
    for (QAction* item : validatedMenuItems(*window))
      found = found || item->property(RepositoryWindow::kTagProperty).toLongLong() == tag;
    EXPECT_TRUE(found) << tag;
  }
  ASSERT_NO_FATAL_FAILURE(expectNoEnabledItemIsANoOp(*window));
  // Empty sidebar panes cannot be chosen.
  for (int index = 0; index < window->rightSidebarTabView()->count(); ++index)
    EXPECT_FALSE(window->rightSidebarTabView()->isTabEnabled(index));
  EXPECT_TRUE(window->leftSidebarTabView()->isTabEnabled(1));
}

// An archive with a key, open with its password: what needs the key works through the
// window's password, and what the engine refuses once there is a key (installing one,
// encrypting a plain archive) is disabled.
TEST_F(EnabledItemsWidgetTest, InAnEncryptedArchiveNoEnabledItemIsANoOp) {
  testing::ScopedEnvironment dataHome("XDG_DATA_HOME", run_.dataHome());  // where the program keeps the key file
  auto keychain = std::make_shared<testing::MemoryKeychain>();
  Keychain::setDefaultKeychain(keychain);
  struct KeychainReset {
    ~KeychainReset() { Keychain::setDefaultKeychain(nullptr); }
  } reset;
  const std::string archive = run_.at("Secret.varnia");
  const std::string tree = run_.at("tree");
  std::filesystem::create_directories(tree + "/inner");
  std::ofstream(tree + "/a.txt") << "alpha";
  std::ofstream(tree + "/inner/b.txt") << "beta";
  auto made = run_.run({"create", archive, "--password", "-"}, "right\n");
  ASSERT_TRUE(made.exitedWith(0)) << made.describe();
  auto captured = run_.run({"capture", archive, tree, "--password", "-"}, "right\n");
  ASSERT_TRUE(captured.exitedWith(0)) << captured.describe();
  documents_->setPasswordPrompt([](RepositorySecurity&, int) -> std::optional<RepositoryPasswordAnswer> {
    return RepositoryPasswordAnswer{"right", false};
  });

  RepositoryWindow* window = open(archive);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(browsing(*window->controller()));
  auto enabled = enabledByTag(*window);
  for (long tag : {kTagInstallEncryptionKey, kTagEncryptArchive, kTagRemoveRecoveryKey})
    EXPECT_FALSE(enabled[tag]) << tag;
  for (long tag : {kTagChangeEncryptionKeyPassword, kTagInstallRecoveryKey, kTagRevealEncryptionKeyFile,
                   kTagDecryptArchive})
    EXPECT_TRUE(enabled[tag]) << tag;
  ASSERT_NO_FATAL_FAILURE(expectNoEnabledItemIsANoOp(*window));
}

}  // namespace
}  // namespace kavrell
