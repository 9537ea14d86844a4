// Recall and restore from the window's requests through the engine's own commands,
// over the shared sample archive: the items the browser shows, reduced to their facts,
// checked and launched as the window does, then run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "commands/ArchiveCommandSettings.h"
#include "commands/RecallCommand.h"
#include "commands/RestoreCommand.h"
#include "desktop/app/model/RepositoryRecallRestore.h"
#include "desktop/app/model/testing/BrowsedSampleWindow.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a test that compares two files should first assert that they exist.
std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Gives each test an empty destination folder and a scripted alert presenter on top of the browsed
// sample window. Requests made through make() end in run(), which executes the command and waits
// for it, so a test can look at the files as soon as its request returns and the main queue is
// drained.
class RecallRestoreEngineTest : public BrowsedSampleWindowTest {
 protected:
  void SetUp() override {
    BrowsedSampleWindowTest::SetUp();
    alerts_ = std::make_shared<ScriptedAlertPresenter>();
    setAlertPresenter(alerts_);
    // The temporary directory is resolved first, as it may be reached through a link. The process
    // id keeps test processes running side by side out of each other's folder.
    destination_ = fs::canonical(fs::temp_directory_path()) / ("recall-engine-" + std::to_string(::getpid()));
    fs::remove_all(destination_);
    fs::create_directories(destination_);
  }
  void TearDown() override {
    setAlertPresenter(nullptr);
    fs::remove_all(destination_);
    BrowsedSampleWindowTest::TearDown();
  }

  // The window's request object, its commands run here by the engine's command classes.
  std::unique_ptr<RepositoryRecallRestore> make() {
    // The hooks capture the fixture and read the layers and the deleted items switch when they are
    // called, so the object must not outlive the test.
    RepositoryRecallRestore::Hooks hooks;
    hooks.firstLayer = [this] { return model->firstLayer(); };
    hooks.lastLayer = [this] { return model->lastLayer(); };
    hooks.showsDeletedItems = [this] { return criteria->showDeletedItems(); };
    // The launch completion is dropped; the command has already replied, or run() has given up, by
    // the time the hook returns.
    hooks.launch = [this](const RecallLaunch& launch, RepositoryRecallRestore::LaunchCompletion) { run(launch); };
    return std::make_unique<RepositoryRecallRestore>(hooks);
  }

  void run(const RecallLaunch& launch) {
    std::shared_ptr<RepositoryCommand> command;
    if (launch.commandName == RecallLaunch::kRecall) {
      command = RecallCommand::make();
    } else {
      command = RestoreCommand::make();
    }
    LocalArchiveCommandSettings settings(*command);
    // The archive is named before apply, in the order the launch expects of its launcher.
    settings.setRepositoryRef(RepositoryPathReference::referenceToPath(sharedSampleHistory().archive()));
    launch.apply(settings);
    // Both results are shared with the reply block, so a reply that comes after the wait has ended
    // still writes to live memory.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::optional<std::string>>();
    command->runWithReply([done, failed](const CommandMessaging::ExceptionData& data) {
      // The reason is stored before done is set; the waiting loop reads it only after it has seen
      // done.
      if (data) *failed = exceptionFromData(*data).reason();
      *done = true;
    });
    // Waits for up to 60000 passes of at least 1 ms, about a minute, and drains the main queue on
    // each pass so that work posted there can go on while this thread waits.
    for (int i = 0; i < 60000 && !*done; ++i) {
      drainMainQueue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(*done);
    EXPECT_FALSE(*failed) << failed->value_or("");
    // Reached only when the command has replied, since the assertion above leaves the method. A
    // command that replied with an exception is counted too.
    ++runs_;
  }

  std::shared_ptr<ItemBrowserNode> docsItem(const std::string& name) {
    auto docs = rootChild("docs");
    return docs ? childNamed(docs, name) : nullptr;
  }

  std::shared_ptr<ScriptedAlertPresenter> alerts_;
  fs::path destination_;
  int runs_ = 0;
};

TEST_F(RecallRestoreEngineTest, RecalledItemsEqualTheCapturedOnes) {
  enterTree();
  auto keep = docsItem("keep.txt");
  auto cafe = docsItem("café.txt");
  ASSERT_TRUE(keep && cafe);
  auto recall = make();
  recall->recallPreflightItems({RecallSubject::ofNode(keep), RecallSubject::ofNode(cafe)}, destination_.string(),
                               false);
  drainMainQueue();
  // Both items must travel in a single command, not one command each.
  ASSERT_EQ(runs_, 1);
  const fs::path tree = sharedSampleHistory().tree();
  for (const char* name : {"keep.txt", "café.txt"}) {
    ASSERT_TRUE(fs::exists(destination_ / name)) << name;
    EXPECT_EQ(contentsOf(destination_ / name), contentsOf(tree / "docs" / name)) << name;
  }
  // The destination starts empty, so there is no conflict to ask about.
  EXPECT_TRUE(alerts_->shown().empty());
}

TEST_F(RecallRestoreEngineTest, RestoreBringsBackTheCapturedVersionOfAnEditedFile) {
  enterTree();
  auto keep = docsItem("keep.txt");
  ASSERT_TRUE(keep);
  const RecallSubject subject = RecallSubject::ofNode(keep);
  const fs::path file = fs::path(sharedSampleHistory().tree()) / "docs" / "keep.txt";
  // The folder is compared first, so that a restore to some other place shows up before the file
  // is edited. A missing owner folder compares unequal as well.
  ASSERT_EQ(subject.ownerFolder, file.parent_path().string());
  const std::string captured = contentsOf(file);
  // The temporary stream closes at the end of the statement, so the edit is on disk before the
  // restore starts.
  std::ofstream(file, std::ios::trunc) << "edited after the capture";
  alerts_->answerWithButton("Restore");
  auto restore = make();
  restore->restoreItems({subject});
  drainMainQueue();
  const std::string after = contentsOf(file);
  // Stands before the assertions, because a failed one would leave the test with the shared tree
  // still edited. The comparison at the end uses the contents read before this line.
  if (after != captured) std::ofstream(file, std::ios::trunc) << captured;  // the tree is shared: put it back
  ASSERT_EQ(alerts_->shown().size(), 1u);
  EXPECT_EQ(alerts_->shown().front().messageText,
            "Restoring will replace existing items with the selected items in the archive.");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(after, captured);
}

}  // namespace
}  // namespace kavrell::testing
