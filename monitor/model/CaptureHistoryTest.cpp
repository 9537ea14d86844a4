#include "monitor/model/CaptureHistory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramRun;

// Stands in for the disks: archives named here are on an unplugged disk until plugged;
// reachable says whether a bookmark's volume counts as mounted.
class StandInResolver : public CaptureHistoryResolver {
 public:
  std::shared_ptr<CaptureHistoryResolver> real = CaptureHistoryResolver::standard();
  std::set<std::string> unplugged;
  bool reachable = true;

  // An unplugged archive fails to resolve even if its folder is still there, while storedPath()
  // keeps answering. That is how a bookmark on a missing disk looks to the history.
  std::optional<std::string> resolve(const PlistData& bookmark) override {
    auto stored = real->storedPath(bookmark);
    if (stored && unplugged.count(*stored)) return std::nullopt;
    return real->resolve(bookmark);
  }
  std::optional<std::string> storedPath(const PlistData& bookmark) override { return real->storedPath(bookmark); }
  // Two switches make a volume count as unmounted: reachable set to false does it for any
  // bookmark, an entry in unplugged for that one archive.
  bool volumeReachable(const PlistData& bookmark) override {
    auto stored = real->storedPath(bookmark);
    return reachable && !(stored && unplugged.count(*stored));
  }
};

// Sets access and modification time in whole seconds, on a link itself rather than its target.
// ASSERT_EQ leaves this helper but not its caller, so a caller that must stop has to check for
// fatal failures.
void setModified(const std::string& path, PlistDate when) {
  const auto since = when.time_since_epoch();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree and archives captured from it by the built program, with the history files the
// captures left.
class CapturedArchives {
 public:
  // The file lies one folder down, so a lookup can ask both for a file and for a folder inside the
  // captured tree.
  CapturedArchives() {
    fs::create_directories(run_.at("tree/inner"));
    std::ofstream(run_.at("tree/inner/file.txt")) << "contents";
  }
  ProgramRun& run() { return run_; }
  std::string tree() const { return run_.at("tree"); }
  std::string archive(int n) const { return run_.at("archive" + std::to_string(n) + ".varnia"); }

  // Creates the archive, captures the tree into it and then stamps its history file. The age falls
  // as n grows: archive1 is 99 hours old and archive11 is 89, so archive1 is the oldest. Call it
  // inside ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here returns from this method alone.
  void capture(int n) {
    const auto created = run_.run({"create", archive(n)});
    ASSERT_TRUE(created.exitedWith(0)) << created.describe();
    const auto captured = run_.run({"capture", archive(n), tree()});
    ASSERT_TRUE(captured.exitedWith(0)) << captured.describe();
    // Files written in one second still order by capture.
    setModified(historyFile(n), now_ - std::chrono::hours(100 - n));
  }
  // Searches the data home for the group folder instead of assuming where the program puts it.
  // With no such folder it answers a path under the run's own directory, which historyFiles()
  // reads as empty if nothing is there.
  std::string folder() const {
    for (auto& entry : fs::recursive_directory_iterator(run_.dataHome())) {
      if (entry.is_directory() && entry.path().filename() == CaptureHistory::kGroupName) return entry.path().string();
    }
    return run_.at("no-history");
  }
  std::string historyFile(int n) const { return folder() + "/archive" + std::to_string(n) + ".alias"; }
  PlistDate now() const { return now_; }

 private:
  ProgramRun run_;
  // Cut to whole seconds because setModified() drops fractions; a file stamped with now() then has
  // an age of exactly zero on this clock. Fixed once per fixture, so ages do not drift while
  // captures run.
  PlistDate now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

// A set, so the comparisons do not depend on the order of the answers.
std::set<std::string> answeredPaths(const PlistArray& answers) {
  std::set<std::string> paths;
  for (const auto& answer : answers) paths.insert(answer["path"].stringValue());
  return paths;
}

std::set<std::string> historyFiles(const std::string& folder) {
  std::set<std::string> names;
  // directory_iterator throws on a missing folder, so that case is answered here as no files.
  if (!fs::exists(folder)) return names;
  for (auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

struct EdgeCase {
  std::string label;
  int archives;  // captured first, archive1 oldest
  // Changes the disk before the history is read; answers the trigger of the reading (an
  // entry read before keeps its archive until its history file changes).
  std::function<CaptureHistory::Trigger(CapturedArchives&, StandInResolver&, PlistDate& clock)> change;
  std::set<int> answered;       // archives in recentlyCapturedRepositories after it
  std::set<std::string> files;  // history files left (none given: one per answered archive)
  std::string logLine;          // a line the second reading logs
};

// For each case, captures the archives, builds the history, applies the change and sends the
// trigger it returned. Answers, remaining files and log are compared afterwards, except in the
// unplugged case, which has its own sequence of checks.
TEST(CaptureHistoryTest, EdgeCasesOnRealCaptures) {
  using Trigger = CaptureHistory::Trigger;
  const std::vector<EdgeCase> cases = {
      {"two files for one archive: the older goes", 1,
       [](CapturedArchives& a, StandInResolver&, PlistDate&) {
         // The copy holds the same bookmark as archive1.alias, giving two history files for one
         // archive. At 200 hours against 99, the copy is the older and must be the one removed.
         fs::copy_file(a.historyFile(1), a.folder() + "/moved.alias");
         setModified(a.folder() + "/moved.alias", a.now() - std::chrono::hours(200));
         return Trigger::None;
       },
       {1}, {"archive1.alias"}, "removing recent alias 'moved.alias'"},
      {"eleven archives: the oldest goes", 11,
       [](CapturedArchives&, StandInResolver&, PlistDate&) { return Trigger::None; },
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, ""},
      {"unplugged disk, then mounted", 2,
       [](CapturedArchives& a, StandInResolver& r, PlistDate&) {
         // Leaving this entry in place sends the loop into its unplugged branch. The rename takes
         // the archive away from its stored path as well, so nothing can find it there.
         r.unplugged.insert(a.archive(1));
         fs::rename(a.archive(1), a.archive(1) + ".away");
         return Trigger::VolumeMount;
       },
       {2}, {"archive1.alias", "archive2.alias"}, ""},
      {"archive deleted from a mounted disk", 2,
       [](CapturedArchives& a, StandInResolver& r, PlistDate&) {
         r.unplugged.insert(a.archive(1));
         r.reachable = true;
         fs::remove_all(a.archive(1));
         // With nothing unplugged and reachable true, the volume counts as mounted while the
         // archive is gone. That combination reads as a deletion, so the history file goes, unlike
         // in the unplugged case.
         r.unplugged.clear();
         return Trigger::VolumeMount;
       },
       {2}, {"archive2.alias"}, "Capture history for archive archive1.alias appears to have been deleted"},
      {"no bookmark, 31 days: kept", 1,
       [](CapturedArchives& a, StandInResolver&, PlistDate& clock) {
         std::ofstream(a.folder() + "/stray.alias") << "not a bookmark";
         setModified(a.folder() + "/stray.alias", a.now());
         // The stray file is stamped at now(), so it is exactly 31 days old on the moved clock. By
         // then archive1.alias is older still, 31 days and 99 hours, yet it stays because its
         // bookmark resolves.
         clock = a.now() + std::chrono::hours(24 * 31);
         return Trigger::VolumeMount;
       },
       {1}, {"archive1.alias", "stray.alias"}, ""},
      {"no bookmark, 33 days: deleted", 1,
       [](CapturedArchives& a, StandInResolver&, PlistDate& clock) {
         std::ofstream(a.folder() + "/stray.alias") << "not a bookmark";
         setModified(a.folder() + "/stray.alias", a.now());
         // Two days more than the case before, which puts the age limit for a file without a
         // bookmark between 31 and 33 days.
         clock = a.now() + std::chrono::hours(24 * 33);
         return Trigger::VolumeMount;
       },
       {1}, {"archive1.alias"}, "Capture history for archive stray.alias hasn't been updated recently"},
      {"undecodable outline", 2,
       [](CapturedArchives& a, StandInResolver&, PlistDate&) {
         std::ofstream(a.archive(2) + "/outline.index", std::ios::trunc) << "damaged";
         // Moves the stamp from 98 hours ago to one hour ago. The history file then counts as
         // changed, so the archive is opened again and the damaged outline is met.
         setModified(a.historyFile(2), a.now() - std::chrono::hours(1));
         return Trigger::None;
       },
       {1}, {"archive1.alias"}, "Capture history for archive archive2.alias couldn't be interpreted"},
  };
  for (const auto& edge : cases) {
    SCOPED_TRACE(edge.label);
    CapturedArchives archives;
    for (int n = 1; n <= edge.archives; ++n) ASSERT_NO_FATAL_FAILURE(archives.capture(n));
    auto resolver = std::make_shared<StandInResolver>();
    PlistDate clock = archives.now();
    // The clock is captured by reference, so a case that moves it also moves the time this history
    // sees.
    CaptureHistory history(archives.folder(), resolver, [&] { return clock; });
    const CaptureHistory::Trigger trigger = edge.change(archives, *resolver, clock);
    // Started after the change and just before the trigger, so the text searched below comes from
    // the reading under test.
    kavrell::testing::SharedCaptureLogr log;
    history.updateHistoryNotification(trigger);
    if (!resolver->unplugged.empty()) {
      // Plugged in again: the mount re-evaluates the entry and the archive answers again.
      const auto during = history.recentByDate();
      // The entry must stay in the history without a repository; if it were dropped, the later
      // mount would have nothing to bring back.
      EXPECT_TRUE(std::any_of(during.begin(), during.end(), [](auto& e) { return !e.repository; }));
      EXPECT_EQ(answeredPaths(history.recentlyCapturedRepositories()), (std::set<std::string>{archives.archive(2)}));
      fs::rename(archives.archive(1) + ".away", archives.archive(1));
      resolver->unplugged.clear();
      // The archive is back in place, but this trigger must not look for it again: still one
      // answer. Only the mount that follows raises it to two.
      history.updateHistoryNotification(CaptureHistory::Trigger::Other);
      EXPECT_EQ(history.recentlyCapturedRepositories().size(), 1u);
      history.updateHistoryNotification(CaptureHistory::Trigger::VolumeMount);
      EXPECT_EQ(answeredPaths(history.recentlyCapturedRepositories()),
                (std::set<std::string>{archives.archive(1), archives.archive(2)}));
      continue;
    }
    std::set<std::string> expected;
    std::set<std::string> expectedFiles = edge.files;
    for (int n : edge.answered) {
      expected.insert(archives.archive(n));
      // A case that names no files expects one history file per answered archive.
      if (edge.files.empty()) expectedFiles.insert("archive" + std::to_string(n) + ".alias");
    }
    EXPECT_EQ(answeredPaths(history.recentlyCapturedRepositories()), expected);
    EXPECT_EQ(historyFiles(archives.folder()), expectedFiles);
    if (!edge.logLine.empty()) {
      EXPECT_NE(log.logger()->text().find(edge.logLine), std::string::npos) << log.logger()->text();
    }
  }
}

// Checks the three fields of an answer, then lookup by item for paths inside and outside the
// captured tree.
TEST(CaptureHistoryTest, AnswersNamePathAndTerminatedPathAndFindsHeldItems) {
  CapturedArchives archives;
  ASSERT_NO_FATAL_FAILURE(archives.capture(1));
  CaptureHistory history(archives.folder(), CaptureHistoryResolver::standard(),
                         [&] { return archives.now(); });
  history.updateRecentRepositoryCache();
  const auto answers = history.recentlyCapturedRepositories();
  // Fatal, because the checks below index the first answer.
  ASSERT_EQ(answers.size(), 1u);
  const std::string path = archives.archive(1);
  EXPECT_EQ(answers[0]["path"].stringValue(), path);
  EXPECT_EQ(answers[0]["name"].stringValue(), "archive1");
  const PlistData* cpath = answers[0]["cpath"].data();
  ASSERT_NE(cpath, nullptr);
  // The bytes include a closing zero: a path of 11 characters gives 12 bytes. The check below
  // strips that zero before comparing.
  ASSERT_EQ(cpath->size(), path.size() + 1);
  EXPECT_EQ(cpath->back(), 0);
  EXPECT_EQ(std::string(cpath->begin(), cpath->end() - 1), path);

  EXPECT_EQ(answeredPaths(history.findRepositoriesForItems({archives.tree() + "/inner/file.txt"})),
            (std::set<std::string>{path}));
  EXPECT_EQ(answeredPaths(history.findRepositoriesForItems({archives.tree() + "/inner"})), (std::set<std::string>{path}));
  // Neither path lies in the captured tree: one is a sibling of it, the other belongs to the proc
  // file system.
  EXPECT_TRUE(history.findRepositoriesForItems({archives.run().at("elsewhere"), "/proc/self/status"}).empty());
}

// A user who has never captured has no folder, so reading and lookup must give empty results
// instead of throwing.
TEST(CaptureHistoryTest, MissingFolderGivesAnEmptyHistory) {
  CaptureHistory history("/nonexistent/Recent Captures", CaptureHistoryResolver::standard(),
                         [] { return std::chrono::system_clock::now(); });
  history.updateRecentRepositoryCache();
  EXPECT_TRUE(history.recentlyCapturedRepositories().empty());
  EXPECT_TRUE(history.findRepositoriesForItems({"/"}).empty());
}

}  // namespace
}  // namespace kavrell
