// Another program's change reaches this program's index through a real per-user
// switchboard: the built switchboard program, and a child process (this test binary)
// that saves one document, adds another and announces both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "actions/ActionsIndex.h"
#include "actions/testing/ActionsFolder.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/KLConnection.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/SwitchboardConnectionNotifications.h"
#include "ipc/testing/ServeMainQueue.h"
#include "ipc/testing/UserProgramFixture.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"

#ifdef KAVRELL_SWITCHBOARD_PATH

namespace kavrell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildFlag = "KAVRELL_ACTIONS_CHILD";
constexpr const char* kChangedTitle = "Changed by another program";

// The other program: changes "shared.klaction", adds "added.klaction", announces each
// through the switchboard, and waits until the switchboard has taken both.
TEST(ActionsIndexChild, DISABLED_ChangeAndAddDocuments) {
  if (!std::getenv(kChildFlag)) GTEST_SKIP();
  registerActionClasses();
  InstalledSwitchboard switchboard = installSocketSwitchboardConnection();
  const std::string shared = ActionSummary::documentPath() + "/shared.klaction";
  auto item = ActionItem::actionItemFromFile(shared);
  item->setCustomDescription(kChangedTitle);
  item->writeToFile(shared);
  ActionItem::fireActionDidChangeNotification(shared);
  auto added = ActionItem::make();
  added->setVerb(std::make_shared<CompactVerb>());
  const std::string addedPath = ActionSummary::documentPath() + "/added.klaction";
  added->writeToFile(addedPath);
  ActionItem::fireActionDidChangeNotification(addedPath);
  switchboard.connection->barrier();
  ::_exit(0);
}

// The switchboard and the child run as the test's user (nobody when the test runs as root).
class ActionsIndexSwitchboardTest : public testing::UserProgramFixture {
 protected:
  void SetUp() override {
    UserProgramFixture::SetUp();
    registerActionClasses();
  }
  void TearDown() override {
    index_.reset();
    if (switchboard_) {
      SwitchboardNotifications::install(nullptr);
      KLSwitchboardConnection::setShared(nullptr);
      KLConnection::setSharedSwitchboardConnection(nullptr);
      switchboard_->connection->disconnect();
      switchboard_.reset();
    }
    UserProgramFixture::TearDown();
  }
  // What the test wrote as root becomes the user's, so the child may replace it.
  void handFolderToUser() {
    for (const auto& entry : fs::recursive_directory_iterator(data_))
      ASSERT_EQ(::chown(entry.path().c_str(), user_, user_), 0) << entry.path();
  }

  std::optional<InstalledSwitchboard> switchboard_;
  ActionsIndex::Ref index_;
};

TEST_F(ActionsIndexSwitchboardTest, ADocumentAnnouncedByAnotherProgramIsReadInThisProgramsIndex) {
  start({KAVRELL_SWITCHBOARD_PATH});
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(switchboardSocket()); }, 30s));

  fs::create_directories(ActionSummary::documentPath());
  auto item = ActionItem::make();
  item->setVerb(std::make_shared<CompactVerb>());
  item->writeToFile(ActionSummary::documentPath() + "/shared.klaction");
  handFolderToUser();

  switchboard_ = installSocketSwitchboardConnection(user_, switchboardService());
  testing::IndexAnnouncements heard;
  index_ = ActionsIndex::make();
  ASSERT_EQ(index_->actionSummaries().size(), 1u);
  switchboard_->connection->barrier();  // the index's observer is registered

  testing::ScopedEnvironment childFlag(kChildFlag, "1");
  const std::string output = data_ + "/child.out";
  const pid_t child = start({"/proc/self/exe", "--gtest_filter=ActionsIndexChild.DISABLED_ChangeAndAddDocuments",
                             "--gtest_also_run_disabled_tests"},
                            output);
  ASSERT_EQ(exitStatus(child, 30s), 0) << testing::readFile(output);
  EXPECT_TRUE(testing::serveMainQueueUntil(
      [&] {
        auto summary = index_->summaryForUUID(*item->uuid());
        return summary && summary->actionTitle() == kChangedTitle && index_->actionSummaries().size() == 2;
      },
      30s));
  // The change of the known document refreshed it alone; the new one was read in full.
  bool refreshedShared = false;
  bool setChanged = false;
  for (const auto& info : heard.posted) {
    if (info.at(ActionsIndex::kRefreshedKey) == PlistValue(PlistArray{*item->uuid()})) refreshedShared = true;
    if (info.count(ActionsIndex::kSetChangedKey) && info.at(ActionsIndex::kSetChangedKey) == PlistValue(true))
      setChanged = true;
  }
  EXPECT_TRUE(refreshedShared);
  EXPECT_TRUE(setChanged);
}

}  // namespace
}  // namespace kavrell

#endif
