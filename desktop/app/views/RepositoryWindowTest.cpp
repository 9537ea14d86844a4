/*
 * Drives the archive window as a user would, against real archives and the command-line program.
 * The fixture owns the application object and a document controller, and the tests reach the
 * window through the document's window controller. Results arrive by two routes, Qt's event loop
 * and the dispatch main queue, so the tests either call settle() for short queued work or poll a
 * condition that drains the main queue. Loads, searches and captures finish in their own time and
 * are waited for by condition, up to the hang limit.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include <QPlainTextEdit>

#include "desktop/app/model/PreviewObservation.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/PreviewPanel.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/ItemViewing.h"
#include "foundation/WBVolumeInfo.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryMenus.h"
#include "desktop/app/views/RepositoryWindowFactory.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/testing/Screenshot.h"
#include "platform/Dispatch.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

// Long enough for any load or search on a busy machine: a hang limit, never a timing.
constexpr int kHangLimitMs = 120000;

class RepositoryWindowTest : public ::testing::Test {
 protected:
  // Window states and recent documents are kept under this run's own paths, so the tests neither
  // read nor change the user's. The window factory must be in the hooks before the controller is
  // built from them.
  void SetUp() override {
    registerClientClasses();
    WBPersistentViewDocumentWindow::setViewStatesFolder(run_.at("ViewStates"));
    DocumentController::Hooks hooks;
    hooks.windowFactory = makeRepositoryWindowFactory(&client_.menu());
    documents_ = std::make_shared<DocumentController>(hooks, RecentDocuments(run_.at("recent.xbel")));
  }
  void TearDown() override {
    // The loop runs over a copy of the list, so it stays valid if closing a document changes the
    // controller's own list.
    for (const auto& document : std::vector<RepositoryDocument::Ref>(documents_->documents())) document->close();
    settle();
  }

  // Lets queued window work (deferred deletes, the main queue) run.
  static void settle() {
    // Work from one queue can post to the other, so both are emptied in turn, five times over.
    // This is a fixed number of rounds and not a wait for a result: background loads need qWaitFor
    // with a condition.
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      drainMainQueue();
    }
  }

  // Answers null when the document does not open or its window controller is of another class, so
  // callers assert on the result. The document is kept in document_, and a second call replaces
  // it.
  RepositoryWindow* open(const std::string& path) {
    ErrorValue error;
    document_ = documents_->openDocumentWithContentsOfPath(path, true, &error);
    if (!document_) return nullptr;
    auto controller = std::dynamic_pointer_cast<RepositoryWindowController>(document_->mainWindowController());
    return controller ? repositoryWindowOf(*controller) : nullptr;
  }

  static ItemBrowserView* browser(RepositoryWindow& window) {
    return qobject_cast<ItemBrowserView*>(window.browserWidget());
  }

  // Qt needs argc and argv to outlive the application object, so they are declared before client_
  // and destroyed after it. The documents come later in the class for the same reason: they go
  // before the application does.
  int argc_ = 1;
  char name_[16] = "kavrell-client";
  char* argv_[2] = {name_, nullptr};
  ClientApplication client_{argc_, argv_};
  testing::ProgramRun run_;
  std::shared_ptr<DocumentController> documents_;
  RepositoryDocument::Ref document_;
};

// One long walk, in which the later steps build on the earlier ones: the folder entered first is
// still the root when the window closes, and is what the reopened window must show.
TEST_F(RepositoryWindowTest, BrowsesSearchesAndComesBackAsItWasClosed) {
  const std::string archive = testing::sharedSampleHistory().archive();
  RepositoryWindow* window = open(archive);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  RepositoryWindowController& controller = *window->controller();
  ItemBrowserControllerModel& items = *controller.itemBrowserController();
  ASSERT_TRUE(controller.dataModel()->isOpen());
  EXPECT_GE(window->width(), RepositoryWindow::kMinimumWidth);
  EXPECT_GT(window->volumesList()->count(), 0);

  // Into the first folder of the root, back and forward.
  auto top = controller.dataModel()->itemBrowserRoot();
  ASSERT_NE(top, nullptr);
  std::shared_ptr<ItemBrowserContainer> folder;
  // Takes the first child that is a container and passes over plain files. The cast's result is
  // assigned in the condition, so folder stays null when there is none.
  for (const auto& child : top->childNodes())
    if ((folder = std::dynamic_pointer_cast<ItemBrowserContainer>(child))) break;
  ASSERT_NE(folder, nullptr);
  const std::string topName = top->displayName();
  const std::string folderName = folder->displayName();
  // Asks the model for its root on each call, because navigation replaces the root while top and
  // folder go on pointing at the same nodes.
  auto rootName = [&] { return controller.dataModel()->itemBrowserRoot()->displayName(); };
  items.setRootItem(folder);
  settle();
  EXPECT_EQ(rootName(), folderName);
  // Going back needs an entry in the history, and going forward needs the one that going back
  // leaves. The root runs from top to folder, back to top, then to folder again.
  ASSERT_TRUE(items.history());
  browser(*window)->goBack();
  settle();
  EXPECT_EQ(rootName(), topName);
  ASSERT_TRUE(items.historyRedo());
  browser(*window)->goForward();
  settle();
  EXPECT_EQ(rootName(), folderName);
  testing::saveScreenshot(*window, QStringLiteral("RepositoryWindow-folder"));

  // Each view, shown in the folder and captured.
  const char* views[] = {"viewAsIcons:", "viewAsList:", "viewAsColumns:"};
  // The index serves three ends: the command in views, its tag (1410 icons, 1411 list, 1412
  // columns) and the expected viewIndex(). Reordering the array breaks the match.
  for (int index = 0; index < 3; ++index) {
    window->perform(views[index], 1410 + index);
    settle();
    EXPECT_EQ(items.viewIndex(), index);
    ASSERT_NE(browser(*window), nullptr);
    QAbstractItemView* view = browser(*window)->currentItemView();
    EXPECT_EQ(view, browser(*window)->itemView(index));
    // The root's rows load in the background; the picture waits for them.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          // qWaitFor runs Qt's events; the main queue is drained here as well, so that work posted
          // there is done before the rows are counted.
          drainMainQueue();
          return view->model() != nullptr && view->model()->rowCount(view->rootIndex()) > 0;
        },
        kHangLimitMs));
    QImage picture = testing::saveScreenshot(*window, QStringLiteral("RepositoryWindow-view%1").arg(index));
    EXPECT_FALSE(testing::isBlank(picture));
  }

  // A search runs to its end.
  window->initiateSearchForString("foo");
  // The label's text is the sign that the search has ended. On a timeout the failure prints the
  // text it stopped at.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        drainMainQueue();
        return window->searchLabel()->text() == QStringLiteral("Search complete");
      },
      kHangLimitMs))
      << window->searchLabel()->text().toStdString();
  testing::saveScreenshot(*window, QStringLiteral("RepositoryWindow-search"));
  window->setSearchFieldString("");
  window->perform("searchRepository:", 0);
  settle();

  // Closed in the list view inside the folder, it comes back so.
  window->perform("viewAsList:", 1411);
  settle();
  // Read before the window closes, to be compared with the reopened window's root further down.
  // That comparison uses isEqual on the values and not the pointers.
  const auto rootID = items.persistentRootID();
  ASSERT_NE(rootID, nullptr);
  window->close();
  settle();
  EXPECT_TRUE(document_->isClosed());
  EXPECT_TRUE(std::filesystem::exists(run_.at("ViewStates")));

  // From here on window, controller and items belong to the closed window and must not be used;
  // open() has also put the new document in document_.
  RepositoryWindow* again = open(archive);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
  settle();
  ItemBrowserControllerModel& reopened = *again->controller()->itemBrowserController();
  EXPECT_EQ(reopened.viewIndex(), ItemBrowserControllerModel::kListView);
  ASSERT_NE(reopened.persistentRootID(), nullptr);
  EXPECT_TRUE(reopened.persistentRootID()->isEqual(*rootID));
  // The window shows that folder, not only remembers it.
  EXPECT_EQ(again->controller()->dataModel()->itemBrowserRoot()->displayName(), folderName);
  // The toolbar's search field takes typing.
  auto* field = again->findChild<QLineEdit*>(QStringLiteral("searchField"));
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isEnabled());
  EXPECT_FALSE(again->shouldCascade());
  // The toolbar's view control follows the restored view.
  QAction* list = again->menus().action("viewAsList:", 1411);
  ASSERT_NE(list, nullptr);
  // The check mark is read only after the menus have been validated, since that is the step that
  // brings their actions in line with the window.
  for (QMenu* menu : again->menus().menus()) again->menus().validate(*menu);
  EXPECT_TRUE(list->isChecked());
  testing::saveScreenshot(*again, QStringLiteral("RepositoryWindow-reopened"));
}

// Files dropped on the window go to a capture once the drag is over; a drop of anything
// else, or on a closed archive, starts nothing.
TEST_F(RepositoryWindowTest, DroppedFilesStartTheirCaptureAndOtherDropsAreRefused) {
  // The scripted presenter records alerts in place of showing them, which lets the test read a
  // failed launch from shown().
  auto alerts = std::make_shared<testing::ScriptedAlertPresenter>();
  setAlertPresenter(alerts);
  RepositoryWindow* window = open(testing::sharedSampleHistory().archive());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  RepositoryWindowController& controller = *window->controller();
  const std::string file = run_.at("dropped.txt");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before it is dropped.
  std::ofstream(file) << "dropped";
  // Sends the enter and drop events straight to the window, with no real drag, and answers true
  // only if both were accepted. The MIME data is local to the call, so the window has to take what
  // it needs while it handles the event.
  auto drop = [&](const std::string& list) {
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"), QByteArray::fromStdString(list));
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &dropped);
    return enter.isAccepted() && dropped.isAccepted();
  };
  // The capture's launch shows its progress sheet, or its failure without an engine.
  auto launched = [&] { return controller.activeProgressWindowController() != nullptr || !alerts->shown().empty(); };
  EXPECT_FALSE(drop("https://example.org/x\r\n"));
  // One entry that cannot be used refuses the whole list: the first file is local and exists, but
  // the second names another host.
  EXPECT_FALSE(drop("file://" + file + "\r\nfile://server/share/x\r\n"));
  EXPECT_FALSE(launched());

  EXPECT_TRUE(drop("file://" + file + "\r\n"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        drainMainQueue();
        return launched();
      },
      kHangLimitMs));
  // Without an engine the launch fails and the sheet ends in the capture's own alert.
  if (!alerts->shown().empty()) {
    EXPECT_EQ(alerts->shown().front().messageText, "Capture failed");
  }
  settle();

  // The accepted drop may already have left an alert, so the count is compared and not checked for
  // zero: one alert before must still be one after.
  const size_t before = alerts->shown().size();
  document_->closeRepository();
  settle();
  EXPECT_FALSE(drop("file://" + file + "\r\n"));
  // Nothing is expected to happen, so there is no condition to wait for; a fixed pause gives a
  // wrongly started capture time to show itself.
  QTest::qWait(300);
  drainMainQueue();
  EXPECT_EQ(alerts->shown().size(), before);
  setAlertPresenter(nullptr);
}

// A new archive at level 12, made by the program's create as the engine runs it, opens
// in its window, verifies and keeps its settings.
TEST_F(RepositoryWindowTest, NewArchiveWithCorrectionLevelOpensAndVerifies) {
  // Stands in for the engine by running the program's create command. No value means success; an
  // exit code other than 0 is turned into an exception that carries the run's description.
  documents_->hooks().runCreate = [this](const std::string& path,
                                         const std::optional<PlistDictionary>& settings) -> std::optional<KLException> {
    std::vector<std::string> arguments = {"create", path};
    // Each setting becomes its own pair of arguments. The request below gives "--settings" and
    // "CorrectionCodeLevel=12". Values are read as integers.
    if (settings) {
      for (const auto& [key, value] : *settings)
        arguments.insert(arguments.end(), {"--settings", key + "=" + std::to_string(value.intValue())});
    }
    auto result = run_.run(arguments);
    if (!result.exitedWith(0)) return KLException("Test", "create failed: " + result.describe());
    return std::nullopt;
  };
  NewArchiveRequest request;
  request.path = run_.at("New.varnia");
  request.settings = PlistDictionary{{"CorrectionCodeLevel", PlistValue(int64_t(12))}};
  RepositoryDocument::Ref created;
  std::optional<ErrorValue> failure;
  // The callback writes to locals captured by reference, so it has to run before the test returns.
  // If it has not run by the end of settle(), created is still null and the assertion below stops
  // the test.
  documents_->newRepository(request, [&](const RepositoryDocument::Ref& document, bool, const std::optional<ErrorValue>& error) {
    created = document;
    failure = error;
  });
  settle();
  ASSERT_FALSE(failure.has_value());
  ASSERT_NE(created, nullptr);
  auto controller = std::dynamic_pointer_cast<RepositoryWindowController>(created->mainWindowController());
  ASSERT_NE(controller, nullptr);
  RepositoryWindow* window = repositoryWindowOf(*controller);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  testing::saveScreenshot(*window, QStringLiteral("RepositoryWindow-new"));
  ASSERT_NE(created->repository(), nullptr);
  // Read from the opened archive and not from the request, which shows that the level was stored.
  auto level = created->repository()->settingForKey(RepositoryPackage::kCorrectionCodeLevelKey);
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->intValue(), 12);
  // The document is closed first, so that verify, a separate process, runs after the window is
  // done with the archive.
  created->close();
  settle();
  auto verified = run_.run({"verify", request.path});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
}

// While the program's capture holds the archive, opening it shows the waiting sheet;
// once the capture ends the window browses the archive, new layer included, by itself.
TEST_F(RepositoryWindowTest, ArchiveHeldByACaptureOpensOnceTheCaptureEnds) {
  const std::string archive = run_.at("Busy.varnia");
  ASSERT_TRUE(run_.run({"create", archive}).exitedWith(0));
  // Enough files that the capture holds the archive for a while.
  std::filesystem::create_directories(run_.at("tree"));
  for (int n = 0; n < 30000; ++n) std::ofstream(run_.at("tree/f" + std::to_string(n))) << n;
  // The capture gets a runner of its own, as it runs on another thread while run_ stays with the
  // test. Both use the same data home.
  testing::ProgramRun capturing;
  capturing.setEnvironment("XDG_DATA_HOME", run_.dataHome());
  // Written by the capture thread and read only after join(), so it needs no lock.
  testing::ProgramResult captured;
  std::thread capture([&] { captured = capturing.run({"capture", archive, run_.at("tree")}); });
  const std::string lock = archive + "/" + RepositoryPackage::kLockFileName;
  // A lock file with content counts as held. The error check is needed because file_size returns
  // the largest unsigned value on failure, so a missing file would otherwise pass as larger than
  // 0. It comes second because the call is what sets the error.
  auto held = [&] {
    std::error_code error;
    return std::filesystem::file_size(lock, error) > 0 && !error;
  };
  ASSERT_TRUE(QTest::qWaitFor(held, kHangLimitMs));

  RepositoryWindow* window = open(archive);
  ASSERT_NE(window, nullptr);
  RepositoryWindowController& controller = *window->controller();
  // Read before any waiting of the test's own. The capture can end between the lock check and the
  // open, and the sheet is then not required.
  const bool browsingAtOnce = controller.dataModel()->isOpen();
  bool sheetShown = false;
  // Any visible dialog below the window counts as the sheet, whatever its class.
  auto sheetUp = [&] {
    for (QDialog* dialog : window->findChildren<QDialog*>())
      if (dialog->isVisible()) return true;
    return false;
  };
  if (!browsingAtOnce) {
    sheetShown = QTest::qWaitFor(
        [&] {
          drainMainQueue();
          return sheetUp();
        },
        kHangLimitMs);
    testing::saveScreenshot(*window, QStringLiteral("RepositoryWindow-busy"));
  }
  capture.join();
  ASSERT_TRUE(captured.exitedWith(0)) << captured.describe();
  // The capture may have ended before the open; when it held the archive, the sheet showed.
  if (!browsingAtOnce) {
    EXPECT_TRUE(sheetShown);
  }
  // Layers count from 0, so the single capture into the new archive makes maxLayer() 0. Checking
  // it along with isOpen() shows that the window sees the finished layer and not the empty
  // archive.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        drainMainQueue();
        return controller.dataModel()->isOpen() && controller.dataModel()->maxLayer() == 0;
      },
      kHangLimitMs));
  EXPECT_FALSE(sheetUp());
  testing::saveScreenshot(*window, QStringLiteral("RepositoryWindow-afterBusy"));
}


// The preview window over two selected files: Space opens it, each file comes back from
// the archive and shows its text, the arrows step between them, Escape closes it.
TEST_F(RepositoryWindowTest, SpacePreviewsTheSelectedFilesAndArrowsStepThroughThem) {
  RepositoryWindow* window = open(testing::sharedSampleHistory().archive());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  RepositoryWindowController& controller = *window->controller();
  ItemBrowserControllerModel& items = *controller.itemBrowserController();
  // Answers a node's children once they are loaded, or an empty list for a node that is no
  // container. The load state is polled after the request, with the main queue drained, so the
  // children are read only when the state is kLoaded.
  auto loaded = [](const std::shared_ptr<ItemBrowserNode>& node) {
    auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node);
    if (!container) return std::vector<std::shared_ptr<ItemBrowserNode>>{};
    container->loadChildrenWaiting(std::chrono::milliseconds(kHangLimitMs));
    const bool done = QTest::qWaitFor(
        [&] {
          drainMainQueue();
          return container->childLoadState() == ItemBrowserContainer::kLoaded;
        },
        kHangLimitMs);
    EXPECT_TRUE(done);
    return container->childNodes();
  };
  // Loads the node's children if need be and finds one by name(); null when there is no match,
  // which the callers assert on.
  auto child = [&](const std::shared_ptr<ItemBrowserNode>& node, const std::string& name) {
    for (const auto& item : loaded(node))
      if (item->name() == name) return item;
    return std::shared_ptr<ItemBrowserNode>();
  };
  // Owner, volume, then the captured folder's path below the volume, then docs.
  std::shared_ptr<ItemBrowserNode> node = loaded(controller.dataModel()->itemBrowserRoot()).at(0);
  node = loaded(node).at(0);
  const std::string tree = testing::sharedSampleHistory().tree();
  const std::string mount = WBVolumeInfo::volumeInfoForPath(tree)->path();
  // Walks down one path component at a time. With a mount at "/" and a tree at "/tmp/h" the steps
  // are "tmp", "h" and "docs"; with a mount at "/tmp" they are "h" and "docs".
  for (const auto& component : std::filesystem::path(tree + "/docs").lexically_relative(mount)) {
    if (component == ".") continue;
    node = child(node, component.string());
    ASSERT_TRUE(node) << component;
  }
  items.setRootItem(node);
  settle();
  // Both files are looked up again from the model's new root, so that the selection is made of
  // nodes under the root now shown.
  auto keep = child(controller.dataModel()->itemBrowserRoot(), "keep.txt");
  auto second = child(controller.dataModel()->itemBrowserRoot(), "file 2.txt");
  ASSERT_TRUE(keep && second);
  items.activeViewController()->view()->setSelectedObjects({keep, second});
  settle();
  ASSERT_EQ(items.selectedRealItems().size(), 2u);

  // Keyboard focus belongs to the active window, so the test waits for activation before it sends
  // Space.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTest::keyClick(window, Qt::Key_Space);
  settle();
  PreviewPanel* panel = window->previewPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(window->quickLookPanelVisible());
  ASSERT_EQ(panel->items().size(), 2u);
  // The file is fetched in the background, so the text is polled for. Comparing all of it, and not
  // just the kind of preview, tells the expected file from the one shown before.
  auto showsText = [&](const std::string& expected) {
    return QTest::qWaitFor(
        [&] {
          QApplication::processEvents();
          drainMainQueue();
          return panel->shows() == PreviewPanel::Shows::Text &&
                 panel->textView()->toPlainText().toStdString() == expected;
        },
        kHangLimitMs);
  };
  const std::string keepText = "kept";
  std::ifstream secondFile(tree + "/docs/file 2.txt");
  // The parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string secondText((std::istreambuf_iterator<char>(secondFile)), {});
  EXPECT_TRUE(showsText(keepText));
  testing::saveScreenshot(*panel, QStringLiteral("PreviewPanel"));
  QTest::keyClick(panel, Qt::Key_Right);
  EXPECT_TRUE(showsText(secondText));
  QTest::keyClick(panel, Qt::Key_Left);
  EXPECT_TRUE(showsText(keepText));
  QTest::keyClick(panel, Qt::Key_Escape);
  settle();
  EXPECT_FALSE(window->quickLookPanelVisible());
  // Besides being hidden, the panel must have been let go by the controller's observation.
  EXPECT_FALSE(controller.previewObservation()->controlsPanel());
}

}  // namespace
}  // namespace kavrell
