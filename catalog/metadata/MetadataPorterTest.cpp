/*
 * Checks the item-information service directly, through the porter's thread and local roads, and
 * through a porter thread built on its own. No server road is registered here, so a porter told it
 * is privileged settles on its thread. The porter's state is static and shared by the whole
 * process, so a test that needs a given road resets it first, and the mount point is set before
 * the task that relies on it. Results come back from other threads through shared pointers,
 * promises or counters, and are compared once the task is known to have run.
 */
#include "catalog/metadata/MetadataPorter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;
using namespace std::chrono_literals;

// Every test leaves the porter as it found it: no road chosen, the process's own privilege.
class MetadataPorterTest : public ::testing::Test {
 protected:
  void TearDown() override { MetadataPorter::resetForTesting(); }
};

TEST_F(MetadataPorterTest, ServiceAnswersWhatTheItemIsInTheOrderAsked) {
  TemporaryFolder dir("porter");
  writeFile(dir.at("plain"), "x");
  writeFile(dir.at(".hidden"), "x");
  ASSERT_EQ(mkdir(dir.at("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.at(".config").c_str(), 0755), 0);
  // A relative link target is looked up from the folder holding the link, so this link reaches the
  // plain file and counts as readable.
  ASSERT_EQ(symlink("plain", dir.at("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.at("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t flags;
    bool readable;
  };
  // Flags add up: .hidden is 0x01 for a plain file plus 0x40 for the leading dot, .config is 0x08
  // plus 0x40, and the link is 0x01 plus 0x20. The pipe and the missing item both give 0x00, so
  // only the readable answer tells them apart.
  const std::vector<Case> cases = {
      {dir.at("plain"), 0x01, true},   {dir.at(".hidden"), 0x41, true}, {dir.at("folder"), 0x08, true},
      {dir.at("folder/"), 0x08, true}, {dir.at(".config"), 0x48, true}, {dir.at("link"), 0x21, true},
      {dir.at("pipe"), 0x00, true},    {dir.at("missing"), 0x00, false}, {"/", 0x08, true},
  };
  // The cases are captured by value because a block whose wait timed out still runs, perhaps after
  // this test's locals are gone.
  bool answered = MetadataPorter::performMetadataTasks(
      [cases](MetadataService& service) {
        for (const auto& c : cases) {
          std::vector<std::string> order;
          service.queryReadableForPath(c.path, [&](bool readable) {
            EXPECT_EQ(readable, c.readable) << c.path;
            order.push_back("readable");
          });
          service.queryIconForPath(c.path, [&](const std::optional<IconDataBySize>& icon) {
            EXPECT_FALSE(icon) << c.path;
            order.push_back("icon");
          });
          service.queryDisplayNameForPath(c.path, [&](const std::optional<std::string>& name) {
            EXPECT_FALSE(name) << c.path;
            order.push_back("name");
          });
          service.queryLSFlagsForPath(c.path, [&](uint32_t flags) {
            EXPECT_EQ(flags, c.flags) << c.path;
            order.push_back("flags");
          });
          service.queryKindForPath(c.path, [&](const std::optional<std::string>& kind) {
            EXPECT_FALSE(kind) << c.path;
            order.push_back("kind");
          });
          // Compared with no wait in between: a reply arriving after its query had returned would
          // be absent from the list or out of place.
          EXPECT_EQ(order, (std::vector<std::string>{"readable", "icon", "name", "flags", "kind"}));
        }
      },
      20s);
  EXPECT_TRUE(answered);
}

TEST_F(MetadataPorterTest, RelativePathsResolveAgainstTheOriginMountpointAndNeverLeaveIt) {
  MetadataService service;
  EXPECT_EQ(service.urlForPath("Users/x"), "Users/x");  // no mount point: as given
  service.setOriginalMountpointPath("/Volumes/Disk");
  // Users/../../etc climbs one step above the mount point and is refused, whereas ..x is an
  // ordinary name that merely starts with two dots, so a plain search for ".." would reject too
  // much.
  struct Case {
    const char* path;
    const char* resolved;
  } cases[] = {
      {"Users/x", "/Volumes/Disk/Users/x"}, {"", "/Volumes/Disk"},      {"/etc/hosts", "/etc/hosts"},
      {"../etc/passwd", ""},                {"Users/../../etc", ""},    {"Users/..x", "/Volumes/Disk/Users/..x"},
      {"Users/x", "/Volumes/Disk/Users/x"},  // asked again: from the one-entry cache
  };
  for (const auto& c : cases) EXPECT_EQ(service.urlForPath(c.path), c.resolved) << c.path;
  // A new mount point drops the cached answer.
  service.setOriginalMountpointPath("/mnt/snap/");
  // Users/x was also the last path asked in the loop, so a stale cache would show up here as
  // /Volumes/Disk/Users/x. The trailing slash of the new mount point must not be doubled.
  EXPECT_EQ(service.urlForPath("Users/x"), "/mnt/snap/Users/x");
}

TEST_F(MetadataPorterTest, EachRoadHandsTheMountpointOverBeforeTheNextTaskAndRunsOffTheCallersThread) {
  TemporaryFolder dir("porter-road");
  writeFile(dir.at("inside"), "x");
  for (bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "privileged" : "not privileged");
    MetadataPorter::resetForTesting(privileged);
    MetadataPorter::setOriginMountpointPath(dir.path());
    // Shared ownership keeps the pair alive for a block that runs after its wait timed out.
    auto answers = std::make_shared<std::pair<uint32_t, std::thread::id>>(0, std::thread::id());
    ASSERT_TRUE(MetadataPorter::performMetadataTasks(
        [answers](MetadataService& service) {
          service.queryLSFlagsForPath("inside", [&](uint32_t flags) { answers->first = flags; });
          answers->second = std::this_thread::get_id();
        },
        20s));
    EXPECT_EQ(MetadataPorter::road(), privileged ? MetadataPorter::Road::Thread : MetadataPorter::Road::Local);
    EXPECT_EQ(answers->first, uint32_t(kItemInfoIsPlainFile));
    EXPECT_NE(answers->second, std::this_thread::get_id());
    // A new mount point reaches the settled service too.
    MetadataPorter::setOriginMountpointPath(std::string("/nonexistent-origin"));
    ASSERT_TRUE(MetadataPorter::performMetadataTasks(
        [answers](MetadataService& service) {
          service.queryLSFlagsForPath("inside", [&](uint32_t flags) { answers->first = flags; });
        },
        20s));
    // The first task left 1 in this field, so 0 proves that the second task ran and looked under
    // the new folder.
    EXPECT_EQ(answers->first, 0u);
  }
}

TEST_F(MetadataPorterTest, InPlaceTasksRunOnTheCallerWithTheProcessIdsAndSeeTheNewestMountpoint) {
  TemporaryFolder dir("porter-in-place");
  writeFile(dir.at("inside"), "x");
  for (bool privileged : {true, false}) {
    SCOPED_TRACE(privileged ? "privileged" : "not privileged");
    MetadataPorter::resetForTesting(privileged);
    // A queued task settles the road and sends the first mount point; the in-place task
    // after a change must still resolve against the new one.
    MetadataPorter::setOriginMountpointPath(std::string("/nonexistent-origin"));
    MetadataPorter::performMetadataTasks([](MetadataService&) {});
    MetadataPorter::setOriginMountpointPath(dir.path());
    // The porter thread keeps the process's ids here (the working user is the process's
    // own): once its service holds the new mount point (the first task hands it over on
    // the thread), tasks run on the caller's thread.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto answers = std::make_shared<std::pair<uint32_t, std::thread::id>>(0, std::thread::id());
      ASSERT_TRUE(MetadataPorter::performMetadataTasksInPlace(
          [answers](MetadataService& service) {
            service.queryLSFlagsForPath("inside", [&](uint32_t flags) { answers->first = flags; });
            answers->second = std::this_thread::get_id();
          },
          20s));
      EXPECT_EQ(answers->first, uint32_t(kItemInfoIsPlainFile));
      // On the privileged road round 0 may still go through the queue, so its thread is left
      // unchecked; the local road has to run in place from round 0.
      if (round == 1 || !privileged) {
        EXPECT_EQ(answers->second, std::this_thread::get_id());
      }
    }
  }
}

TEST_F(MetadataPorterTest, ThePorterThreadTakesTheUsersIdsForItselfOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a thread's ids";
  TemporaryFolder dir("porter-ids");
  writeFile(dir.at("secret"), "x");
  ASSERT_EQ(chmod(dir.at("secret").c_str(), 0600), 0);
  // The folder is opened to everyone so that its own mode is not what refuses the user; the file's
  // 0600 is.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const uid_t nobody = 65534;
  MetadataPorterThread porter(nobody, nobody);
  // Asked straight after construction, so the thread must have finished its switch by the time
  // this answers.
  EXPECT_TRUE(porter.switchedToUser());
  std::promise<std::tuple<uid_t, gid_t, bool>> seen;
  porter.performMetadataTasks([&](MetadataService& service) {
    // Starts as true, so a reply that never came would fail the check below.
    bool readable = true;
    service.queryReadableForPath(dir.at("secret"), [&](bool answer) { readable = answer; });
    // Linux keeps ids per thread: these calls report the porter thread's ids, while the same call
    // further down reports the test thread's.
    seen.set_value({geteuid(), getegid(), readable});
  });
  auto [uid, gid, readable] = seen.get_future().get();
  EXPECT_EQ(uid, nobody);
  EXPECT_EQ(gid, nobody);
  EXPECT_FALSE(readable) << "the working user may not read a root-only file";
  // The rest of the process stays privileged.
  EXPECT_EQ(geteuid(), 0u);
  // access judges by the real user id and geteuid gives the effective one, so together they show
  // that neither changed here.
  EXPECT_EQ(access(dir.at("secret").c_str(), R_OK), 0);
}

TEST_F(MetadataPorterTest, ThePorterThreadHoldsAtMostSixPendingTasksAndRunsThemInOrder) {
  MetadataPorterThread porter;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  porter.performMetadataTasks([&, released](MetadataService&) {
    busy.set_value();
    released.wait();
  });
  // Once the blocker is running it has left the queue. Without this wait it could itself count as
  // pending and shift the limit seen below.
  busy.get_future().wait();
  std::atomic<int> pushed{0};
  std::vector<int> ran;
  std::mutex ranLock;
  // The push for i = 6 blocks until the release, so it needs its own thread; on the test thread it
  // would block the very code that releases it.
  std::thread pusher([&] {
    for (int i = 0; i < 8; ++i) {
      porter.performMetadataTasks([&, i](MetadataService&) {
        std::lock_guard<std::mutex> guard(ranLock);
        ran.push_back(i);
      });
      ++pushed;
    }
  });
  // Polls for at most about a second until six pushes have returned; the extra 50 ms then gives a
  // seventh the chance to slip through if the limit were not kept.
  for (int wait = 0; wait < 500 && pushed < 6; ++wait) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 6) << "the push of a seventh pending task waits";
  release.set_value();
  pusher.join();
  // Joining the pusher only means that all eight tasks are queued. This one runs after them, so
  // once it has run the list is complete and can be read without the lock.
  std::promise<void> drained;
  porter.performMetadataTasks([&](MetadataService&) { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A service whose icon is made slowly, so a cancel can come while it is made.
class SlowIconService : public MetadataService {
 public:
  std::promise<void> computing;
  std::shared_future<void> proceed;

 protected:
  std::optional<IconDataBySize> iconForResolvedPath(const std::string&) override {
    if (proceed.valid()) {
      computing.set_value();
      proceed.wait();
    }
    return IconDataBySize{{3, {1, 2, 3}}};
  }
};

TEST_F(MetadataPorterTest, AnAsyncIconCancelledBeforeOrWhileItIsMadeRepliesNone) {
  struct Case {
    const char* name;
    bool cancelBefore;
    bool cancelDuring;
    bool expectIcon;
  } cases[] = {
      {"answered", false, false, true},
      {"cancelled before", true, false, false},
      {"cancelled while made", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowIconService service;
    std::promise<void> proceed;
    service.proceed = proceed.get_future().share();
    std::promise<std::optional<IconDataBySize>> reply;
    service.queryAsyncIconForPath("/some/item", [&](const std::optional<IconDataBySize>& icon) { reply.set_value(icon); });
    if (c.cancelBefore) service.cancelAsyncIconForPath("/some/item");
    // An icon cancelled beforehand may never be started, so waiting for computing in that case
    // could hang.
    if (!c.cancelBefore) service.computing.get_future().wait();
    if (c.cancelDuring) service.cancelAsyncIconForPath("/some/item");
    proceed.set_value();
    // A cancelled query must still reply, with none; if it stayed silent this would wait forever.
    auto icon = reply.get_future().get();
    EXPECT_EQ(icon.has_value(), c.expectIcon);
    // The reply refers to locals that are destroyed before the service is, so the queue has to be
    // empty before the round ends.
    service.drainAsyncIcons();
  }
}

}  // namespace
}  // namespace kavrell
