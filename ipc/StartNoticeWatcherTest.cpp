/*
 * These tests run a real watcher on temporary folders and rename files into them as a starting
 * service would. The handler records service names on the watcher's thread while the test thread
 * waits for a count or polls watching(). A retry interval of 10 ms keeps the search for missing
 * folders short.
 */
#include "ipc/StartNoticeWatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Collects the announced services; waits are bounded so a missed notice fails, not hangs.
class Announcements {
 public:
  // The handler keeps a pointer to this object, so the object must outlive the watcher; the tests
  // declare it first, which destroys it last.
  StartNoticeWatcher::Handler handler() {
    return [this](const std::string& service) {
      std::lock_guard<std::mutex> lock(mutex_);
      services_.push_back(service);
      changed_.notify_all();
    };
  }
  // The count is of everything heard since the start, not since the last wait. On a timeout the
  // shorter list is returned, and the caller's comparison fails showing what did arrive.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return services_.size() >= count; });
    return services_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> services_;
};

// Announces as a service does: a hidden file renamed into place.
void announce(const std::string& folder, const std::string& noticeName) {
  std::string temporary = folder + "/.notice.tmp";
  std::ofstream(temporary).put('\n');
  ASSERT_EQ(std::rename(temporary.c_str(), (folder + "/" + noticeName).c_str()), 0);
}

template <typename Predicate>
bool eventually(Predicate predicate) {
  // 4000 tries of 5 ms give up after about 20 seconds.
  for (int i = 0; i < 4000 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return predicate();
}

TEST(StartNoticeWatcher, ServiceOfNoticeName) {
  struct Case {
    const char* name;
    const char* service;
  } cases[] = {
      {"com.kavrell.switchboard.501.started", "com.kavrell.switchboard.501"},
      {"com.kavrell.switchboard.started", "com.kavrell.switchboard"},
      {".started", ""},
      {".com.kavrell.switchboard.started.4711", ""},
      {".hidden.started", ""},
      {"com.kavrell.switchboard", ""},
      {"started", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StartNoticeWatcher::serviceOfNotice(c.name), c.service) << c.name;
}

TEST(StartNoticeWatcher, ReportsNoticesRenamedIntoEveryWatchedFolder) {
  testing::TemporaryFolder user, system;
  Announcements heard;
  StartNoticeWatcher watcher({user.path(), system.path()}, heard.handler(), std::chrono::milliseconds(10));
  // Announced first, so if this name were wrongly reported it would head the list and break the
  // comparison.
  announce(user.path(), "unrelated.txt");
  announce(user.path(), "com.kavrell.switchboard.501.started");
  announce(system.path(), "com.kavrell.switchboard.started");
  // A restart renames over the earlier notice.
  announce(user.path(), "com.kavrell.switchboard.501.started");
  // Both folders report through one inotify queue, so the order of the renames is kept across
  // them.
  EXPECT_EQ(heard.waitFor(3), (std::vector<std::string>{"com.kavrell.switchboard.501", "com.kavrell.switchboard",
                                                         "com.kavrell.switchboard.501"}));
}

TEST(StartNoticeWatcher, FindsAFolderMadeOrRemadeLater) {
  testing::TemporaryFolder root;
  const std::string folder = root.at("kavrell");
  Announcements heard;
  StartNoticeWatcher watcher({folder}, heard.handler(), std::chrono::milliseconds(10));
  EXPECT_FALSE(watcher.watching(folder));
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A rename made before the watch exists raises no event, so the notice has to wait for it.
  ASSERT_TRUE(eventually([&] { return watcher.watching(folder); }));
  announce(folder, "first.started");
  EXPECT_EQ(heard.waitFor(1), std::vector<std::string>{"first"});

  std::filesystem::remove_all(folder);
  // Without this wait the old entry could still satisfy the next wait for watching(), and the
  // second notice would be announced with no watch on the new folder.
  ASSERT_TRUE(eventually([&] { return !watcher.watching(folder); }));
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(eventually([&] { return watcher.watching(folder); }));
  announce(folder, "second.started");
  EXPECT_EQ(heard.waitFor(2), (std::vector<std::string>{"first", "second"}));
}

TEST(StartNoticeWatcher, DoesNotFollowALinkInPlaceOfTheFolder) {
  testing::TemporaryFolder root;
  const std::string real = root.at("elsewhere");
  const std::string folder = root.at("kavrell");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), folder.c_str()), 0);
  Announcements heard;
  StartNoticeWatcher watcher({folder}, heard.handler(), std::chrono::milliseconds(10));
  // The constructor has already tried the folder once: the link itself is not a directory, so the
  // watch is refused although its target is one.
  EXPECT_FALSE(watcher.watching(folder));
}

}  // namespace
}  // namespace kavrell
