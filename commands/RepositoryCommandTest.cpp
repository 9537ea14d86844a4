#include "commands/RepositoryCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "commands/testing/ArchiveCommandFixture.h"
#include "commands/testing/StandInSessionPeer.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBUserPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveCommandTest;
using testing::ProbeCommand;
using testing::SignalPipe;

// Counts the switchboard notices of one name while it lives.
class NoticeCounter {
 public:
  // The observer's identifier is built from the notice's name, so two counters for the same name
  // should not live at the same time.
  explicit NoticeCounter(const std::string& name) : identifier_("test.count." + name) {
    SwitchboardNotifications::shared()->addObserver(identifier_, name, std::string(),
                                                    [this](const PlistDictionary&) { ++count_; });
  }
  // The callback holds a raw pointer to this counter, so it has to be removed before the members
  // go.
  ~NoticeCounter() { SwitchboardNotifications::shared()->removeObserver(identifier_); }
  int count() const { return count_.load(); }

 private:
  std::string identifier_;
  // Atomic because a notice can be posted from the thread that runs the command while the test
  // thread reads the count.
  std::atomic<int> count_{0};
};

// Helpers for commands that meet an archive held by someone else: timings that make the cause of a
// wake-up clear, a child that holds the archive, and a ready-made probe.
class RepositoryCommandTest : public ArchiveCommandTest {
 protected:
  // Waits for the command to show the status; then the archive must still be held
  // elsewhere, so the command's work has not begun.
  static bool showsWaiting(Command& command) {
    // Gives up after 20 seconds and returns false, leaving it to the caller whether that ends the
    // test.
    return testing::waitUntil([&] { return currentTask(command) == "Waiting for archive"; }, 20000ms);
  }
  static RepositoryCommand::RepositoryTimings quickTimings() {
    RepositoryCommand::RepositoryTimings timings;
    // Only a change of the archive's access wakes the wait within the test's time.
    timings.busyFirstInterval = 120000ms;
    // Short, so that the package's own watch reports a release by another process soon after it
    // happens.
    timings.accessEventLatency = 50ms;
    // Longer than the 150 ms pauses between scripted monitor answers but shorter than several of
    // them together, which lets a test tell whether an answer renewed the time-out.
    timings.bookmarkResolutionTimeout = 300ms;
    return timings;
  }
  // A child process that opens the archive, sends 'h' and holds the archive until it
  // receives a byte.
  static std::unique_ptr<testing::ChildProcess> holdInChild(const std::string& path, SignalPipe& toChild,
                                                            SignalPipe& toParent) {
    // The function captures the path and both pipes by reference, so they must outlive the child.
    return std::make_unique<testing::ChildProcess>([&] {
      auto package = RepositoryPackage::makeWithRepositoryPath(path);
      package->prepareWithMode(PreparationMode::captureWithDataHash());
      // Sent only after the archive is open: a parent that has read the 'h' knows that the next
      // attempt to write will meet a held archive.
      toParent.send('h');
      toChild.receive();
      package->close();
      return 0;
    });
  }
  // Leaves the mode at the probe's default and refers to the archive by path. Tests of bookmarks
  // build their probe by hand, because they need an alias reference instead.
  std::shared_ptr<ProbeCommand> probeFor(const std::string& path) {
    auto probe = ProbeCommand::make();
    probe->setRepositoryRef(RepositoryPathReference::referenceToPath(path));
    probe->setRepositoryTimings(quickTimings());
    return probe;
  }
};

// Two archive commands in two processes, one archive: the second waits while the first
// writes, and goes on once the first has finished; what each wrote is there afterwards.
TEST_F(RepositoryCommandTest, WaitsForAnotherProcessThatWritesAndThenBothWritesHold) {
  const std::string path = createArchive();
  SignalPipe toChild, toParent;
  const auto childBlock = block(1), ownBlock = block(2);
  testing::ChildProcess child([&] {
    try {
      auto writer = probeFor(path);
      bool released = false;
      writer->work = [&](ProbeCommand& command) {
        // Sent from inside the work function, so once the parent has the number, the child has the
        // archive open with a block written, and it stays there until it is told to go on.
        toParent.sendNumber(writeBlock(*command.repository(), childBlock));
        released = toChild.receive() == 'r';
      };
      const auto failure = runToEnd(writer);
      // The exit status tells the outcomes apart: 0 for a good run, 1 for a failed command, 2 for
      // a command that ended without having received the 'r'.
      return failure ? 1 : released ? 0 : 2;
    } catch (...) {
      return 1;
    }
  });
  const uint32_t childNumber = toParent.receiveNumber();
  // Zero is taken to mean that the child never got as far as writing its block.
  ASSERT_NE(childNumber, 0u);

  // Created before the command starts, since a notice posted earlier would not be counted.
  NoticeCounter waiting(RepositoryCommand::kRepositoryWaiting);
  // Read by the test thread while the command is still running, hence atomic. The block number
  // beside it is read only after the join and can stay plain.
  std::atomic<bool> worked{false};
  uint32_t ownNumber = 0;
  auto probe = probeFor(path);
  probe->work = [&](ProbeCommand& command) {
    worked = true;
    ownNumber = writeBlock(*command.repository(), ownBlock);
  };
  std::optional<KLException> failure;
  std::thread runner([&] { failure = runToEnd(probe); });
  const bool sawWaiting = showsWaiting(*probe);
  // Not an ASSERT: leaving the test here would destroy a thread that has not been joined, which
  // terminates the process.
  EXPECT_TRUE(sawWaiting);
  // Gives a command that wrongly went ahead time to reach its work before the flag is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(worked) << "two writers at once";
  toChild.send('r');
  EXPECT_EQ(child.wait(), 0);
  runner.join();
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_TRUE(worked);
  // One notice for the whole wait, however many times the command tried to open the archive during
  // it.
  EXPECT_EQ(waiting.count(), 1);
  EXPECT_NE(log_.logger()->text().find("Acquired permission to open archive"), std::string::npos);
  // The writer holds the archive's lock file.
  EXPECT_NE(log_.logger()->text().find("Archive is locked"), std::string::npos);
  // Both blocks are read after both commands have finished, so a second writer that had started
  // from an outdated state of the archive would show up as a lost block.
  EXPECT_EQ(readBlock(path, childNumber), childBlock);
  EXPECT_EQ(readBlock(path, ownNumber), ownBlock);
}

// The interval between tries is two minutes here, so an end within ten seconds means that the
// cancel itself woke the wait.
TEST_F(RepositoryCommandTest, CancelDuringTheWaitEndsItAtOnceAsNullAndComplete) {
  const std::string path = createArchive();
  SignalPipe toChild, toParent;
  auto child = holdInChild(path, toChild, toParent);
  ASSERT_EQ(toParent.receive(), 'h');
  std::atomic<bool> worked{false};
  auto probe = probeFor(path);
  probe->work = [&](ProbeCommand&) { worked = true; };
  std::optional<KLException> failure;
  std::thread runner([&] { failure = runToEnd(probe); });
  ASSERT_TRUE(showsWaiting(*probe));
  const auto asked = std::chrono::steady_clock::now();
  probe->cancelFrom(Command::kCancelSourceUser);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  // The child is released only after the command has ended. The archive was held throughout, so
  // the command cannot have got in by a release.
  toChild.send('r');
  EXPECT_EQ(child->wait(), 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), "Cancel");
  EXPECT_TRUE(failure->hasFlag(".Null"));
  EXPECT_TRUE(failure->hasFlag(".Complete"));
  EXPECT_FALSE(worked);
  // Neither the child nor the canceled command may leave a hold on the archive behind.
  EXPECT_TRUE(openableForWriting(path));
}

// The archive becomes free while the command waits, but nothing tells the command so. A notice
// with a foreign path must leave it waiting, and one with its own path must let it go on.
TEST_F(RepositoryCommandTest, WakeUpForAnotherArchiveIsIgnored) {
  const std::string path = createArchive();
  SignalPipe toChild, toParent;
  auto child = holdInChild(path, toChild, toParent);
  ASSERT_EQ(toParent.receive(), 'h');
  auto probe = probeFor(path);
  auto timings = quickTimings();
  timings.accessEventLatency = 60000ms;  // the package's own watch stays quiet
  probe->setRepositoryTimings(timings);
  std::optional<KLException> failure;
  std::thread runner([&] { failure = runToEnd(probe); });
  ASSERT_TRUE(showsWaiting(*probe));
  toChild.send('r');
  EXPECT_EQ(child->wait(), 0);
  PlistDictionary other;
  // Only the path text is compared, so no archive has to exist under this name.
  other["RepositoryPath"] = PlistValue(folder_.at("other.varnia"));
  SwitchboardNotifications::shared()->postNotification(RepositoryCommand::kRepositoryAccessDidChange,
                                                       RepositoryCommand::kRepositorySource, other);
  std::this_thread::sleep_for(300ms);
  // A pass that had been woken would have found the archive free and opened it, so the unchanged
  // status shows that the notice was ignored.
  EXPECT_EQ(currentTask(*probe), "Waiting for archive");
  PlistDictionary same;
  same["RepositoryPath"] = PlistValue(path);
  SwitchboardNotifications::shared()->postNotification(RepositoryCommand::kRepositoryAccessDidChange,
                                                       RepositoryCommand::kRepositorySource, same);
  runner.join();
  EXPECT_FALSE(failure) << failure->what();
}

// Success, a soft end, a hard end and a run that forgot to close: the archive is closed
// (another process could open it for writing at once) and a hard failure is recorded.
TEST_F(RepositoryCommandTest, FinishedCommandClosesItsArchiveOnEveryPath) {
  struct Case {
    const char* name;
    // Thrown from the work function after the block has been written, so the archive shows whether
    // that end kept or dropped the change.
    std::optional<KLException> raise;
    bool leaveOpen;
    bool warning;
    bool kept;  // the block written before the end is in the archive
  };
  // A soft end keeps its block just like success, while the two hard ones lose it and leave a
  // warning. A run that leaves its archive open reports no failure and leaves no warning, yet its
  // block is not in the archive afterwards.
  const std::vector<Case> cases = {
      {"success", std::nullopt, false, false, true},
      {"soft", KLException(KLException::Info, "problems encountered").setSoft(true).setFlag(".Complete"), false,
       false, true},
      {"hard", KLException(KLException::IO, "read failed"), false, true, false},
      {"damaged", KLException(KLException::Data, "bad record").setFlag(".DataBad"), false, true, false},
      {"left open", std::nullopt, true, false, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string path = createArchive(std::string(item.name) + ".varnia");
    NoticeCounter waiting(RepositoryCommand::kRepositoryWaiting);
    auto probe = probeFor(path);
    probe->leaveOpen = item.leaveOpen;
    uint32_t number = 0;
    probe->work = [&](ProbeCommand& command) {
      number = writeBlock(*command.repository(), block(7));
      if (item.raise) throw *item.raise;
    };
    auto failure = runToEnd(probe);
    EXPECT_EQ(failure.has_value(), item.raise.has_value());
    // Nobody else holds the archive, so the first try succeeds and no wait is announced.
    EXPECT_EQ(waiting.count(), 0);
    EXPECT_FALSE(probe->repository()->isOpen());
    EXPECT_TRUE(openableForWriting(path));
    // The status is read through a new package object rather than the probe's, so it does not
    // depend on what the finished command still has in memory.
    auto status = RepositoryStatus::statusForRepository(*RepositoryPackage::makeWithRepositoryPath(path));
    EXPECT_EQ(status->captureWarning(), item.warning);
    // Only the exception flagged as bad data marks the archive for repair. The plain read failure
    // sets the warning alone.
    EXPECT_EQ(status->needsRepair(), std::string(item.name) == "damaged");
    if (item.warning) {
      EXPECT_TRUE(status->logLineIdentifier());
    }
    if (item.kept) {
      EXPECT_EQ(readBlock(path, number), block(7));
    }
  }
}

// The variables are composed without running the command, so they have to come from the reference
// and the archive's stored data, not from an open package.
TEST_F(RepositoryCommandTest, ScriptEnvironmentDescribesTheArchive) {
  const std::string path = createArchive("Family.varnia");
  auto probe = probeFor(path);
  Command::ScriptEnvironment reachable;
  probe->composePrologEnvironment(reachable);
  EXPECT_EQ(reachable["KL_ARCHIVE_PATH"], path);
  EXPECT_EQ(reachable["KL_ARCHIVE_NAME"], "Family.varnia");
  EXPECT_EQ(reachable["KL_ARCHIVE_NAME_DISPLAY"], probe->repositoryRef()->displayName().value_or("?"));
  EXPECT_EQ(reachable["KL_ARCHIVE_REACHABLE"], "1");
  EXPECT_EQ(reachable["KL_ARCHIVE_VOLUME_MOUNTPOINT"], WBVolumeInfo::volumeInfoForPath(path)->path());
  auto uuid = RepositoryStatus::storedUUIDForRepositoryURL(path);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(reachable["KL_ARCHIVE_UUID"], *uuid);
  EXPECT_EQ(reachable["KL_COMMAND_TYPE"], "probe");  // the base's variables come first

  // The folder is never created. Path and reachability can still be given, whereas the mount point
  // and the identifier need an archive that is there.
  auto gone = probeFor(folder_.at("gone/Away.varnia"));
  Command::ScriptEnvironment unreachable;
  gone->composePrologEnvironment(unreachable);
  EXPECT_EQ(unreachable["KL_ARCHIVE_PATH"], folder_.at("gone/Away.varnia"));
  EXPECT_EQ(unreachable["KL_ARCHIVE_REACHABLE"], "0");
  // Checked with count, because the subscript operator would add the missing key and make it look
  // present.
  EXPECT_FALSE(unreachable.count("KL_ARCHIVE_VOLUME_MOUNTPOINT"));
  EXPECT_FALSE(unreachable.count("KL_ARCHIVE_UUID"));
}

// The reactions while the command works: a full volume, the data file's size limit and
// a writer taking the archive from a reader each cancel the command, which ends with the
// matching exception after finishing what it did.
TEST_F(RepositoryCommandTest, FullVolumeSizeLimitAndLostReadAccessCancelTheWork) {
  // The word is the mode the archive is opened with. fromDataSink picks the object that the notice
  // is posted for, and the last field is a key that must appear in the failure's details.
  struct Case {
    const char* name;
    uint64_t word;
    std::string notification;
    bool fromDataSink;
    std::string exceptionName;
    std::string flagOrDetail;
  };
  const std::vector<Case> cases = {
      {"full volume", PreparationMode::captureWithDataHash(), "FreeSpaceLimitReached", true, "DiskFull", "available"},
      {"size limit", PreparationMode::captureWithDataHash(), "FileSizeLimitReached", true, "Cancel", "limit"},
      {"lost read access", PreparationMode::kRestore, RepositoryCommand::kLostSharedReadAccess, false, "Cancel",
       "source"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string path = createArchive(std::string(item.name) + ".varnia");
    auto probe = probeFor(path);
    probe->mode = item.word;
    probe->work = [&](ProbeCommand& command) {
      const void* object = command.repository().get();
      // The two limits are reported by the data file's sink, the lost read access by the package
      // itself. The object has to match, since observers can be bound to one object.
      if (item.fromDataSink)
        object = command.repository()->packageStore()->packageSink()->envelopeSink().get();
      PlistDictionary info;
      // Sent in every case but looked for only under the size limit. The "available" detail
      // expected for a full volume is not part of this notice.
      info["limit"] = PlistValue("4 GB");
      NotificationCenter::defaultCenter().post(item.notification, object, info);
      // The point inside the work at which a cancel brought about by the notice takes effect.
      command.cancelOrPauseCheckpoint();
    };
    auto failure = runToEnd(probe);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), item.exceptionName);
    EXPECT_TRUE(failure->details().count(item.flagOrDetail)) << failure->what();
    EXPECT_TRUE(failure->isSoft());
    EXPECT_TRUE(openableForWriting(path));
  }
}

// Quick cancel: where every changed file is a copy, a cancel drops the changes; where a
// file changes in place, the command refuses cancels from then on and finishes its work.
TEST_F(RepositoryCommandTest, QuickCancelAbandonsCopiesOrTheCommandBecomesUncancelable) {
  // The word of the encryption, whose files are all rewritten as copies; the capture
  // appends to the data file in place.
  const uint64_t allCopies = 0x314032004, capture = PreparationMode::captureWithDataHash();
  // With copies, the quick cancel is granted, the checkpoint throws and the block is gone
  // afterwards. In place, both queries answer false, the same cancel has no effect, the checkpoint
  // returns and the block can be read.
  for (uint64_t word : {allCopies, capture}) {
    const bool copies = word == allCopies;
    SCOPED_TRACE(copies ? "copies" : "in place");
    const std::string path = createArchive(copies ? "copies.varnia" : "inplace.varnia");
    auto probe = probeFor(path);
    probe->mode = word;
    uint32_t number = 0;
    probe->work = [&](ProbeCommand& command) {
      // Written before the quick cancel is asked for, so that there is a change to drop or to
      // keep.
      number = writeBlock(*command.repository(), block(9));
      command.allowQuickCancelOnly();
      EXPECT_EQ(command.quickCancel(), copies);
      EXPECT_EQ(command.canCancel(), copies);
      command.cancelFrom(Command::kCancelSourceUser);
      command.cancelCheckpoint();
    };
    auto failure = runToEnd(probe);
    EXPECT_EQ(failure.has_value(), copies);
    if (copies) {
      EXPECT_EQ(failure->name(), "Cancel");
    }
    // An empty result from readBlock stands for a block that is not in the archive.
    EXPECT_EQ(readBlock(path, number).empty(), copies);
    EXPECT_TRUE(openableForWriting(path));
  }
}

// A bookmark renewed while the archive was found again is announced to the action that
// started the command, and only to one.
TEST_F(RepositoryCommandTest, RenewedBookmarkIsAnnouncedForAnAction) {
  for (bool forAction : {false, true}) {
    SCOPED_TRACE(forAction);
    const std::string original = createArchive(forAction ? "Old1.varnia" : "Old2.varnia");
    // The reference is made before the rename, so it still describes the old name and has to be
    // renewed when the command looks for the archive.
    auto reference = RepositoryAliasReference::referenceToPath(original);
    std::filesystem::rename(original, folder_.at(forAction ? "New1.varnia" : "New2.varnia"));
    NoticeCounter announced(RepositoryCommand::kActionRepositoryDidChange);
    auto probe = ProbeCommand::make();
    probe->mode = PreparationMode::kRestore;
    probe->setRepositoryRef(reference);
    probe->setRepositoryTimings(quickTimings());
    if (forAction) probe->setActionUUID("5C3B7E0A-1D2F-4A4B-9C8D-0E1F2A3B4C5D");
    auto failure = runToEnd(probe);
    EXPECT_FALSE(failure) << failure->what();
    // The bookmark is renewed in both rounds, so only the action identifier can account for the
    // different number of notices.
    EXPECT_TRUE(reference->refreshed());
    EXPECT_EQ(announced.count(), forAction ? 1 : 0);
  }
}

// ---- Bookmark resolution through the activity monitor ----

// Stands in for the activity monitor: answers each resolution request with a script of
// (pause, user information) answers, from a thread of its own.
class MonitorStandIn {
 public:
  using Answer = std::pair<std::chrono::milliseconds, PlistDictionary>;
  // Each answer gets "CommandID" from the request unless it has one.
  explicit MonitorStandIn(std::vector<Answer> script) : script_(std::move(script)) {
    SwitchboardNotifications::shared()->addObserver(
        "test.monitor", RepositoryCommand::kBookmarkResolutionRequest, RepositoryCommand::kCommandSource,
        [this](const PlistDictionary& request) {
          ++requests_;
          if (request.count("BookmarkData") && request.at("BookmarkData").data()) sawBookmark_ = true;
          const std::string commandID = request.count("CommandID") ? request.at("CommandID").stringValue() : "";
          answering_ = std::thread([this, commandID] {
            // Each answer is copied out of the script, so adding the command's identifier leaves
            // the script itself unchanged.
            for (auto [pause, info] : script_) {
              std::this_thread::sleep_for(pause);
              if (!info.count("CommandID")) info["CommandID"] = PlistValue(commandID);
              SwitchboardNotifications::shared()->postNotification(RepositoryCommand::kBookmarkRequestResolved,
                                                                   "Monitor", info);
            }
          });
        });
  }
  // The observer goes first, so that no new request can start a thread. The join then keeps the
  // script alive until the last answer has been posted.
  ~MonitorStandIn() {
    SwitchboardNotifications::shared()->removeObserver("test.monitor");
    if (answering_.joinable()) answering_.join();
  }
  int requests() const { return requests_.load(); }
  bool sawBookmark() const { return sawBookmark_.load(); }

  // In the tests below, 0 comes with the path that was found, 1 means it was not found, 2 means
  // still looking, and 7 is a value the command does not know.
  static PlistDictionary status(int64_t value, std::optional<std::string> path = std::nullopt) {
    PlistDictionary info;
    info["ResolutionStatus"] = PlistValue(value);
    if (path) info["RepositoryPath"] = PlistValue(*path);
    return info;
  }

 private:
  std::vector<Answer> script_;
  std::thread answering_;
  std::atomic<int> requests_{0};
  std::atomic<bool> sawBookmark_{false};
};

TEST_F(RepositoryCommandTest, ArchiveMovedElsewhereIsFoundThroughTheMonitorOrGivenUp) {
  using Answer = MonitorStandIn::Answer;
  ::mkdir(folder_.at("before").c_str(), 0755);
  ::mkdir(folder_.at("after").c_str(), 0755);
  const std::string moved = folder_.at("after/Trip.varnia");
  auto otherCommand = MonitorStandIn::status(0, moved);
  otherCommand["CommandID"] = PlistValue("helper.other.1");
  struct Case {
    const char* name;
    std::vector<Answer> script;
    bool opens;
    bool timesOut;
  };
  // With a time-out of 300 ms, the "still working" answers at 150, 300 and 450 ms each have to
  // renew it for the result at 600 ms to count. Answers with status 7 come at the same pace but
  // renew nothing, so that case times out. A refusal or a relative path ends the wait without a
  // time-out, though the archive is not found.
  const std::vector<Case> cases = {
      {"resolved", {{0ms, MonitorStandIn::status(0, moved)}}, true, false},
      {"still working, then resolved",
       {{150ms, MonitorStandIn::status(2)},
        {150ms, MonitorStandIn::status(2)},
        {150ms, MonitorStandIn::status(2)},
        {150ms, MonitorStandIn::status(0, moved)}},
       true,
       false},
      {"not resolved", {{0ms, MonitorStandIn::status(1)}}, false, false},
      {"answers for another command", {{0ms, otherCommand}}, false, true},
      {"unknown answers do not keep it alive",
       {{150ms, MonitorStandIn::status(7)}, {150ms, MonitorStandIn::status(7)}, {150ms, MonitorStandIn::status(7)}},
       false,
       true},
      {"a relative path is not taken", {{0ms, MonitorStandIn::status(0, std::string("after/Trip.varnia"))}}, false,
       false},
      {"silence", {}, false, true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Every case uses the same two paths, so what the previous one left must go before the archive
    // is created and moved again.
    std::filesystem::remove_all(folder_.at("before/Trip.varnia"));
    std::filesystem::remove_all(moved);
    const std::string original = createArchive("before/Trip.varnia");
    auto reference = RepositoryAliasReference::referenceToPath(original);
    ASSERT_TRUE(reference);
    std::filesystem::rename(original, moved);
    // The move to another folder must defeat the bookmark. A reachable reference would make the
    // command skip the search, and no request would be sent.
    ASSERT_FALSE(reference->reachable());

    testing::SharedCaptureLogr log;
    MonitorStandIn monitor(item.script);
    auto probe = ProbeCommand::make();
    probe->mode = PreparationMode::kRestore;
    probe->setRepositoryRef(reference);
    probe->setRepositoryTimings(quickTimings());
    std::string opened;
    // Noted from inside the work, so the string stays empty if the archive was never opened.
    probe->work = [&](ProbeCommand& command) { opened = command.repository()->completePath(); };
    auto failure = runToEnd(probe);
    // One request per run, also where the answer is late, useless or never comes.
    EXPECT_EQ(monitor.requests(), 1);
    EXPECT_TRUE(monitor.sawBookmark());
    const std::string text = log.logger()->text();
    EXPECT_EQ(text.find("Timed out waiting for repository to be mounted") != std::string::npos, item.timesOut);
    if (item.opens) {
      EXPECT_FALSE(failure) << failure->what();
      EXPECT_EQ(opened, moved);
      EXPECT_NE(text.find("Archive has moved"), std::string::npos);
    } else {
      ASSERT_TRUE(failure);
      // An archive that was not found ends the same way whether the monitor refused, sent a
      // useless answer or kept silent.
      EXPECT_EQ(failure->reason(), "no such archive");
    }
  }
}

TEST_F(RepositoryCommandTest, CancelEndsTheWaitForTheMonitor) {
  ::mkdir(folder_.at("before").c_str(), 0755);
  const std::string original = createArchive("before/Trip.varnia");
  auto reference = RepositoryAliasReference::referenceToPath(original);
  std::filesystem::rename(original, folder_.at("Trip.varnia"));
  // An empty script: the request is counted but never answered.
  MonitorStandIn silent({});
  auto probe = ProbeCommand::make();
  probe->mode = PreparationMode::kRestore;
  probe->setRepositoryRef(reference);
  auto timings = quickTimings();
  // Two minutes, far beyond the ten seconds allowed below, so that a time-out cannot pass for the
  // cancel.
  timings.bookmarkResolutionTimeout = 120000ms;
  probe->setRepositoryTimings(timings);
  std::optional<KLException> failure;
  std::thread runner([&] { failure = runToEnd(probe); });
  // The cancel is sent only after the request has arrived, so it meets a command that has already
  // turned to the monitor.
  ASSERT_TRUE(testing::waitUntil([&] { return silent.requests() == 1; }, 20000ms));
  const auto asked = std::chrono::steady_clock::now();
  probe->cancelFrom(Command::kCancelSourceUser);
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), "Cancel");
  EXPECT_TRUE(failure->hasFlag(".Null"));
  EXPECT_TRUE(failure->hasFlag(".Complete"));
}

// The monitor goes away after it said it was still working: the wait ends without its
// time-out and the reference stays as it was.
TEST_F(RepositoryCommandTest, AMonitorThatGoesAwayEndsTheWaitForIt) {
  ::mkdir(folder_.at("before").c_str(), 0755);
  const std::string original = createArchive("before/Trip.varnia");
  auto reference = RepositoryAliasReference::referenceToPath(original);
  std::filesystem::rename(original, folder_.at("Trip.varnia"));
  testing::SharedCaptureLogr log;
  kavrell::testing::StandInSessionPeer peer;
  MonitorStandIn working({{0ms, MonitorStandIn::status(2)}});
  auto probe = ProbeCommand::make();
  probe->mode = PreparationMode::kRestore;
  probe->setRepositoryRef(reference);
  auto timings = quickTimings();
  // Five minutes: the still-working answer may renew this time, but the test is not meant to see
  // it run out.
  timings.bookmarkResolutionTimeout = 300000ms;
  probe->setRepositoryTimings(timings);
  std::optional<KLException> failure;
  std::thread runner([&] { failure = runToEnd(probe); });
  ASSERT_TRUE(testing::waitUntil([&] { return working.requests() == 1; }, 20000ms));
  // Happens after the request was received, when the command is relying on an answer that will not
  // come.
  peer.goAway();
  runner.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "no such archive");
  const std::string text = log.logger()->text();
  EXPECT_NE(text.find("The activity monitor went away while it looked for the archive"), std::string::npos) << text;
  // Together with the message above, this shows that the wait ended because the monitor left and
  // not because its time ran out.
  EXPECT_EQ(text.find("Timed out waiting for repository to be mounted"), std::string::npos) << text;
}

// ---- The disk check ----

// A stand-in health tool and a block-device tree that puts the temporary folder on a
// disk "sdz".
class DiskCheckTest : public RepositoryCommandTest {
 protected:
  static void SetUpTestSuite() {
    RepositoryCommandTest::SetUpTestSuite();
    kavrell::testing::usePrivateUserLibrary();  // this suite changes preferences
  }
  void SetUp() override {
    path_ = createArchive();
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    const std::string sys = folder_.at("sys");
    std::filesystem::create_directories(sys + "/devices/virtual/block/sdz");
    std::filesystem::create_directories(sys + "/dev/block");
    std::filesystem::create_directories(sys + "/class/block");
    // Builds the name under which a device number is linked: for major 8 and minor 1 it is "8:1".
    // Taking the number from the archive's own stat result is what ties the real file to the
    // invented disk.
    const std::string number = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    std::filesystem::create_directory_symlink(sys + "/devices/virtual/block/sdz", sys + "/dev/block/" + number);
    // The second link makes the same disk reachable by its name as well as by its number.
    std::filesystem::create_directory_symlink(sys + "/devices/virtual/block/sdz", sys + "/class/block/sdz");
    sys_ = sys;
  }
  // A tool that notes each run and answers with output and exit status.
  std::string tool(const std::string& output, int exitStatus) {
    const std::string script = folder_.at("smartctl");
    // The quoted end marker keeps the shell from expanding anything in the output, so the JSON
    // arrives as written. Each run adds a line to the "runs" file, which is how toolRan knows
    // about it.
    testing::writeFile(script, "#!/bin/sh\necho run >> '" + folder_.at("runs") + "'\ncat <<'EOF'\n" + output +
                                   "\nEOF\nexit " + std::to_string(exitStatus) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  // Tells only whether the tool has run since the file was last removed, so a test with several
  // cases must delete it in between.
  bool toolRan() const { return ::access(folder_.at("runs").c_str(), F_OK) == 0; }

  std::string path_;
  std::string sys_;
};

TEST_F(DiskCheckTest, VerdictOfTheToolDecidesAndAnythingElsePasses) {
  struct Case {
    const char* name;
    std::string output;
    int exitStatus;
    bool fails;
  };
  // Either sign of failure is enough: a negative verdict or exit status 8, even when the JSON says
  // passed. Unreadable output, or a missing verdict with exit status 2, lets the command go on.
  const std::vector<Case> cases = {
      {"passed", R"({"smart_status":{"passed":true}})", 0, false},
      {"failing", R"({"smart_status":{"passed":false}})", 8, true},
      {"failing by exit bit only", R"({"smart_status":{"passed":true}})", 8, true},
      {"garbage", "no json here", 0, false},
      {"no verdict", R"({"device":{"name":"/dev/sdz"}})", 2, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    testing::SharedCaptureLogr log;
    auto probe = probeFor(path_);
    probe->setDiskHealth(DiskHealth::withStandInsForTesting(tool(item.output, item.exitStatus), sys_));
    bool worked = false;
    probe->work = [&](ProbeCommand&) { worked = true; };
    auto failure = runToEnd(probe);
    // A failing disk stops a writing command before its work (the default mode 2).
    EXPECT_EQ(worked, !item.fails);
    EXPECT_EQ(failure.has_value(), item.fails);
    if (item.fails) {
      EXPECT_EQ(failure->reason(), "S.M.A.R.T. device failure");
      // The device name comes from the invented tree, which shows that the archive's path was
      // followed to its disk.
      EXPECT_EQ(failure->details().at("device").stringValue(), "/dev/sdz");
      EXPECT_NE(log.logger()->text().find("is failing"), std::string::npos);
    }
    if (std::string(item.name) == "passed") {
      EXPECT_NE(log.logger()->text().find("verified"), std::string::npos);
    }
  }
  // A tool that does not exist counts as no verdict, and the command runs as usual.
  auto missing = probeFor(path_);
  missing->setDiskHealth(DiskHealth::withStandInsForTesting(folder_.at("no-such-tool"), sys_));
  EXPECT_FALSE(runToEnd(missing));
}

TEST_F(DiskCheckTest, CheckModeDecidesWhetherAFailingDiskStopsTheWorkOrFailsItAfterwards) {
  struct Case {
    int64_t mode;
    uint64_t word;
    bool worked;
    bool fails;
    bool toolRuns;
  };
  const uint64_t writing = PreparationMode::captureWithDataHash(), reading = PreparationMode::kRestore;
  // Setting 2 stops a writing command before its work but lets a reading one finish and fail
  // afterwards. Setting 1 puts the failure after the work for both, and setting 0 does not even
  // start the tool.
  const std::vector<Case> cases = {
      {2, writing, false, true, true}, {2, reading, true, true, true}, {1, writing, true, true, true},
      {1, reading, true, true, true},  {0, writing, true, false, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << item.mode << " word " << item.word);
    ::unlink(folder_.at("runs").c_str());
    WBUserPreferences::sharedPreferences()->setValue(PlistValue(item.mode), RepositoryCommand::kCheckSMARTStatusKey,
                                                     RepositoryCommand::kHelperDomain);
    auto probe = probeFor(path_);
    probe->mode = item.word;
    probe->setDiskHealth(
        DiskHealth::withStandInsForTesting(tool(R"({"smart_status":{"passed":false}})", 8), sys_));
    bool worked = false;
    probe->work = [&](ProbeCommand&) { worked = true; };
    auto failure = runToEnd(probe);
    // Set back to an empty value before any check, so that the setting does not carry over into a
    // later test.
    WBUserPreferences::sharedPreferences()->setValue(PlistValue(), RepositoryCommand::kCheckSMARTStatusKey,
                                                     RepositoryCommand::kHelperDomain);
    EXPECT_EQ(worked, item.worked);
    EXPECT_EQ(failure.has_value(), item.fails);
    // Tells a check that was skipped from one that ran and was ignored, which the command's result
    // alone would not show.
    EXPECT_EQ(toolRan(), item.toolRuns);
    if (failure && item.worked) {
      // Kept until the work was done: soft and complete, so the work's results stand.
      EXPECT_TRUE(failure->isSoft());
      EXPECT_TRUE(failure->hasFlag(".Complete"));
    }
    // Holds in every case, whether the failing disk stopped the command before the archive was
    // opened or the failure came after the work.
    EXPECT_TRUE(openableForWriting(path_));
  }
}

}  // namespace
}  // namespace kavrell
