// Another program's change reaches this program's index through a real per-user
// switchboard: the built switchboard program, and a child process (this test binary)
// that saves one document, adds another and announces both.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "actions/ActionsIndex.h"
#include "actions/testing/ActionsFolder.h"
#include "foundation/SwitchboardNotifications.h"
#include "ipc/KLConnection.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/SwitchboardConnectionNotifications.h"
#include "ipc/testing/ServeMainQueue.h"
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

// Folders every user may pass through, the switchboard and the child running as the
// test's user (nobody when the test runs as root).
class ActionsIndexSwitchboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavrell-actions-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    user_ = ::geteuid() == 0 ? nobody->pw_uid : ::geteuid();
    const std::string root = base_ + "/root";
    runtime_ = ::geteuid() == 0 ? root + "/run/user/" + std::to_string(user_) : base_ + "/runtime";
    data_ = base_ + "/data";
    fs::create_directories(runtime_);
    fs::create_directories(data_);
    for (const auto& folder : {root, root + "/run", root + "/run/user"}) ::chmod(folder.c_str(), 0755);
    ::chmod(runtime_.c_str(), 0700);
    ASSERT_EQ(::chown(runtime_.c_str(), user_, user_), 0);
    localRoot_.emplace("KAVRELL_LOCAL_ROOT", root);
    runtimeDir_.emplace("XDG_RUNTIME_DIR", runtime_);
    dataHome_.emplace("XDG_DATA_HOME", data_);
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
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    fs::remove_all(base_);
  }

  // Runs the program as the test's user, its output into a file of the data folder.
  pid_t start(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(119);
      if (user_ != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(user_) != 0 || ::setuid(user_) != 0))
        ::_exit(120);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    children_.push_back(child);
    return child;
  }
  int exitStatus(pid_t child, std::chrono::milliseconds limit) {
    int status = 0;
    if (!testing::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit)) return -1;
    std::erase(children_, child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void handFolderToUser() {
    for (const auto& entry : fs::recursive_directory_iterator(data_))
      ASSERT_EQ(::chown(entry.path().c_str(), user_, user_), 0) << entry.path();
    ASSERT_EQ(::chown(data_.c_str(), user_, user_), 0);
  }

  std::string base_, runtime_, data_;
  uid_t user_ = 0;
  std::vector<pid_t> children_;
  std::optional<testing::ScopedEnvironment> localRoot_, runtimeDir_, dataHome_;
  std::optional<InstalledSwitchboard> switchboard_;
  ActionsIndex::Ref index_;
};

TEST_F(ActionsIndexSwitchboardTest, ADocumentAnnouncedByAnotherProgramIsReadInThisProgramsIndex) {
  start({KAVRELL_SWITCHBOARD_PATH});
  const std::string service = "com.kavrell.switchboard." + std::to_string(user_);
  ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(runtime_ + "/kavrell/" + service); }, 30s));

  fs::create_directories(ActionSummary::documentPath());
  auto item = ActionItem::make();
  item->setVerb(std::make_shared<CompactVerb>());
  item->writeToFile(ActionSummary::documentPath() + "/shared.klaction");
  handFolderToUser();

  switchboard_ = installSocketSwitchboardConnection(user_, service);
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
