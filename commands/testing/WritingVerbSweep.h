// WritingVerbSweep: the deterministic crash sweep of the writing verbs. A verb runs once
// in the test's process with its mutating file calls on the archive's files counted and
// recorded (platform/FileCalls.h); then, for a sample of those call numbers, a child (this
// test program started afresh on a disabled child test) runs it again from the same files
// and stops right before that call: killed (SIGKILL), or after a power cut that drops
// what was not synced. After each stop the archive must open for reading, recall every
// layer as before the verb or as after it (never a mix), take the next capture and verify.
// The recorded calls also show whether a rename or a header write of the data file came
// while an archive file held unsynced writes.
//
// Settings: KAVRELL_SWEEP_ALL=1 tries every call number, KAVRELL_SWEEP_CALLS=n,m,... only
// those; KAVRELL_SWEEP_KNOWN=1 also runs the cases listed as failing as the code stands.
//
// Use: derive a fixture from WritingVerbSweepTest and keep a table of WritingVerb; a
// test readies the verb (readyFor) and runs sweepStops() or expectSyncOrder(), naming the
// disabled test that runs the child with runSweepChild() (in the same test program).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "commands/VerifyCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "processing/testing/KilledChild.h"

namespace kavrell::testing {

enum class SweepCase { Kill, PowerCut, SyncOrder };

inline const char* sweepCaseName(SweepCase sweepCase) {
  switch (sweepCase) {
    case SweepCase::Kill: return "kill";
    case SweepCase::PowerCut: return "powercut";
    case SweepCase::SyncOrder: return "syncorder";
  }
  return "?";
}

// A case that fails as the code stands: a verb and stop at the calls fromCall ... toCall,
// or at every one (0, 0; the sync-order case always). The test skips it naming the
// fault; taking the entry out of its table runs it again.
struct KnownSweepFailure {
  const char* verb;
  SweepCase sweepCase;
  uint64_t fromCall, toCall;
  const char* fault;
};

inline bool sweepSettingOn(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::string(value) != "0";
}

// The entry of the table for the verb, stop and call (0: an entry for every call), unless
// KAVRELL_SWEEP_KNOWN asks for the known cases to be run.
inline const KnownSweepFailure* knownSweepFailure(const std::vector<KnownSweepFailure>& table, const std::string& verb,
                                                  SweepCase sweepCase, uint64_t call = 0) {
  if (sweepSettingOn("KAVRELL_SWEEP_KNOWN")) return nullptr;
  for (const auto& entry : table)
    if (verb == entry.verb && entry.sweepCase == sweepCase &&
        (entry.fromCall == 0 ? call == 0 : entry.fromCall <= call && call <= entry.toCall))
      return &entry;
  return nullptr;
}

// The call numbers to stop before, out of `count`: those KAVRELL_SWEEP_CALLS names, all
// with KAVRELL_SWEEP_ALL, else `sample` spread evenly, the last call among them.
inline std::vector<uint64_t> sweepCallNumbers(uint64_t count, uint64_t sample) {
  std::set<uint64_t> numbers;
  if (const char* named = std::getenv("KAVRELL_SWEEP_CALLS"); named && *named) {
    std::stringstream list(named);
    for (std::string item; std::getline(list, item, ',');)
      if (!item.empty()) numbers.insert(std::strtoull(item.c_str(), nullptr, 10));
  } else if (sweepSettingOn("KAVRELL_SWEEP_ALL")) {
    for (uint64_t n = 1; n <= count; ++n) numbers.insert(n);
  } else {
    for (uint64_t k = 1; k <= sample; ++k) numbers.insert(std::max<uint64_t>(1, count * k / sample));
  }
  return {numbers.begin(), numbers.end()};
}

// The files a verb works on: the archive, a second archive for the verbs that take one,
// a stack folder for the stack verbs, the captured source folder and a folder for what a
// recall writes.
struct SweepPlace {
  std::string archive, other, stack, source, scratch;
  static SweepPlace at(const std::string& folder) {
    return {folder + "/archive.varnia", folder + "/other.varnia", folder + "/Offsite.klstack", folder + "/source",
            folder + "/scratch"};
  }
  // The folders a verb writes: their file calls are counted, their start is kept.
  std::vector<std::string> written() const { return {archive, other, stack}; }
};

struct WritingVerb {
  std::string name;
  // Readies the captured archive for the verb (in the test's process); may be empty.
  std::function<void(const SweepPlace&)> prepare;
  // Runs the verb: none for success, else the exception it ended with.
  std::function<std::optional<KLException>(const SweepPlace&)> run;
  // The owners a recall of the layers names, each on its own ("*": the only one, a number:
  // that owner), as told by the readied archive; empty: the only one.
  std::function<std::vector<std::string>(const SweepPlace&)> owners;
  // Commits in steps, layers oldest first (a stack revert, one slice group at a time): a
  // stop may also leave the first layers the verb makes.
  bool stepwise = false;
  // What else a stop must leave, checked in the test's process before the next writer.
  std::function<void(const SweepPlace&)> alsoLeaves;
};

inline const WritingVerb& verbNamed(const std::vector<WritingVerb>& verbs, const std::string& name) {
  for (const auto& verb : verbs)
    if (verb.name == name) return verb;
  throw std::invalid_argument("no verb " + name);
}

inline std::vector<std::string> verbNames(const std::vector<WritingVerb>& verbs) {
  std::vector<std::string> names;
  for (const auto& verb : verbs) names.push_back(verb.name);
  return names;
}

// The name of a stop test's case: its verb and stop ("merge_kill").
inline std::string stopCaseName(const ::testing::TestParamInfo<std::tuple<std::string, SweepCase>>& info) {
  return std::get<0>(info.param) + "_" + sweepCaseName(std::get<1>(info.param));
}

constexpr const char* kSweepPlace = "KAVRELL_SWEEP_PLACE";
constexpr const char* kSweepVerb = "KAVRELL_SWEEP_VERB";
constexpr const char* kSweepStop = "KAVRELL_SWEEP_STOP";
constexpr const char* kSweepMode = "KAVRELL_SWEEP_MODE";
constexpr const char* kSweepReport = "KAVRELL_SWEEP_FD";
constexpr char kSweepFinished = 'd', kSweepFailed = 'f';

// The child's part: runs the verb of the environment on its place, stopping before the
// call it names. Answers false when the environment names no verb (not run as a child).
inline bool runSweepChild(const std::vector<WritingVerb>& verbs) {
  const char* place = std::getenv(kSweepPlace);
  const char* name = std::getenv(kSweepVerb);
  const char* stop = std::getenv(kSweepStop);
  const char* mode = std::getenv(kSweepMode);
  const char* report = std::getenv(kSweepReport);
  if (!place || !name || !stop || !mode || !report) return false;
  auto verb = std::find_if(verbs.begin(), verbs.end(), [&](const WritingVerb& v) { return v.name == name; });
  if (verb == verbs.end()) return false;
  const SweepPlace at = SweepPlace::at(place);
  FaultyFileCalls calls;
  for (const auto& folder : at.written()) calls.watchFolder(folder);
  calls.stopBeforeMutatingCall(std::strtoull(stop, nullptr, 10), std::string(mode) == sweepCaseName(SweepCase::Kill)
                                                                    ? FaultyFileCalls::CallStop::Kill
                                                                    : FaultyFileCalls::CallStop::PowerCut);
  std::optional<KLException> failure;
  {
    ScopedFileCalls installed(calls);
    failure = verb->run(at);
  }
  const char told = failure ? kSweepFailed : kSweepFinished;
  (void)!::write(std::atoi(report), &told, 1);
  return true;
}

// What a child did: stopped as asked, ran the verb to its end (the call number lay past
// its last call), or failed.
struct SweepChildEnd {
  enum class Kind { Stopped, Finished, Failed } kind;
  int status;
};

// The path relative to the folder when it lies below it.
inline std::string shownBelow(const std::string& path, const std::string& folder) {
  return path.rfind(folder + "/", 0) == 0 ? path.substr(folder.size() + 1) : path;
}

// One recorded call in a line, its paths shown below `folder`.
inline std::string describeCall(const FaultyFileCalls::MutatingCall& call, const std::string& folder) {
  using Kind = FaultyFileCalls::MutatingCall::Kind;
  static const char* const kinds[] = {"create", "write", "sync", "truncate", "allocate", "rename", "exchange", "unlink"};
  auto shown = [&](const std::string& path) { return shownBelow(path, folder); };
  std::string text = std::string(kinds[int(call.kind)]) + " " + shown(call.path);
  if (call.kind == Kind::Write || call.kind == Kind::Allocate)
    text += " at " + std::to_string(call.position) + " length " + std::to_string(call.length);
  if (call.kind == Kind::Truncate) text += " to " + std::to_string(call.length);
  if (!call.toPath.empty()) text += " to " + shown(call.toPath);
  return text;
}

// The first rename, or write of the data file's header (its position 0), that comes while
// an archive file holds writes not synced since (for a rename, the renamed file too; for
// the header, the data file's records but not an earlier piece of the header itself),
// described; empty when there is none. Paths are shown below `folder`. The access files
// are left out: they only coordinate live processes, and a stale one is aged out.
inline std::string firstSyncOrderViolation(const std::vector<FaultyFileCalls::MutatingCall>& calls,
                                           const std::string& dataFile, const std::string& folder) {
  using Kind = FaultyFileCalls::MutatingCall::Kind;
  auto shown = [&](const std::string& path) { return shownBelow(path, folder); };
  auto accessFile = [](const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name == RepositoryPackage::kLockFileName || name == RepositoryPackage::kShareFileName ||
           name == RepositoryPackage::kSemaphoreFileName;
  };
  std::map<std::string, bool> unsynced;  // path -> holds more than header writes
  for (size_t k = 0; k < calls.size(); ++k) {
    const auto& call = calls[k];
    if (accessFile(call.path)) continue;
    const bool header = call.kind == Kind::Write && call.path == dataFile && call.position == 0;
    const bool rename = call.kind == Kind::Rename || call.kind == Kind::Exchange;
    std::string waiting;
    for (const auto& [path, records] : unsynced)
      if (rename || path != dataFile || records) waiting += " " + shown(path);
    if ((rename || header) && !waiting.empty()) {
      return "call " + std::to_string(k + 1) + ": " +
             (header ? "header write of " + shown(call.path)
                     : "rename of " + shown(call.path) + " to " + shown(call.toPath)) +
             " while unsynced:" + waiting;
    }
    switch (call.kind) {
      case Kind::Write:
      case Kind::Truncate:
      case Kind::Allocate:
        unsynced[call.path] = unsynced[call.path] || !header;
        break;
      case Kind::Sync:
      case Kind::Unlink:
        unsynced.erase(call.path);
        break;
      case Kind::Rename:
        if (auto moved = unsynced.extract(call.path)) unsynced[call.toPath] = moved.mapped();
        break;
      default:
        break;
    }
  }
  return {};
}

class WritingVerbSweepTest : public CommandRoundTripTest {
 protected:
  // A power cut rewrites every file the children touched, preferences included: tests
  // running beside these must never read those files half rewritten.
  static void SetUpTestSuite() {
    CommandRoundTripTest::SetUpTestSuite();
    usePrivateUserLibrary();
  }

  // A layer's content as recalled: relative path -> bytes ("<folder>" for folders).
  using LayerContent = std::map<std::string, std::string>;
  using ArchiveContent = std::vector<LayerContent>;

  SweepPlace place() const { return SweepPlace::at(place_.path()); }

  // Three layers of a small folder: files changed, added and removed between them.
  void captureThreeLayers() {
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    for (int state = 1; state <= 3; ++state) {
      writeState(state);
      auto failure = capture();
      ASSERT_FALSE(failure) << failure->what();
    }
  }
  void writeState(int state) {
    for (int f = 0; f < 3; ++f) {
      const std::string folder = at("folder-" + std::to_string(f));
      std::filesystem::create_directories(folder);
      for (int k = 0; k < 6; ++k) {
        if ((k + f + state) % 3 != 0) continue;  // a third of the files change each time
        SampleTree::writeFile(folder + "/small-" + std::to_string(k),
                              SampleTree::patternBytes(600 + 71 * k + state, f * 100 + k + 1000 * state));
      }
    }
    if (state == 3) std::filesystem::remove_all(at("folder-2"));
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(size_t(200000) + 1000 * state, 77 + state));
  }

  // Every layer recalled (layers 1 ... k for the kth), oldest first; with owners named,
  // each owner's items under "<owner>/" (none where the layers hold no such owner).
  ArchiveContent archiveContent(const std::vector<std::string>& owners = {}) {
    ArchiveContent content;
    const size_t count = layerFacts().size();
    for (size_t k = 1; k <= count; ++k) {
      if (owners.empty()) {
        const std::string recalled = recallSource("fingerprint", layers(1, int64_t(k)));
        content.push_back(recalled.empty() ? LayerContent{{"<recall failed>", ""}} : filesIn(recalled));
        continue;
      }
      LayerContent layer;
      for (const auto& owner : owners)
        for (const auto& [path, bytes] : recalledForOwner(owner, k)) layer[owner + "/" + path] = bytes;
      content.push_back(layer);
    }
    return content;
  }
  // The source folder as layers 1 ... k hold it for the owner; empty when they hold none.
  LayerContent recalledForOwner(const std::string& owner, size_t k) {
    const std::string destination = place_.at("fingerprint");
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    auto command = RecallCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setRecallPath(destination);
    command->addNodeIdentifiedByString(owner + itemList(source()).substr(1));  // in place of "*"
    command->setLayerPicker(layers(1, int64_t(k)));
    if (runToEnd(command)) return {};
    return filesIn(destination + "/" + std::filesystem::path(source()).filename().string());
  }
  static LayerContent filesIn(const std::string& folder) {
    LayerContent files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::string relative = entry.path().lexically_relative(folder).string();
      files[relative] = entry.is_regular_file() ? readFile(entry.path().string()) : std::string("<folder>");
    }
    return files;
  }
  static std::string describe(const ArchiveContent& content) {
    std::string text = std::to_string(content.size()) + " layers:";
    for (const auto& layer : content) text += " " + std::to_string(layer.size()) + " items";
    return text;
  }

  // Keeps the files the verb starts from; restoreStart() puts them back.
  void keepStart() {
    for (const auto& folder : place().written())
      if (std::filesystem::exists(folder)) keepCopy(folder, "start-" + std::filesystem::path(folder).filename().string());
    keepCopy(source(), "start-source");
  }
  void restoreStart() {
    for (const auto& folder : place().written()) {
      const std::string kept = place_.at("start-" + std::filesystem::path(folder).filename().string());
      std::filesystem::remove_all(folder);
      if (std::filesystem::exists(kept)) copyFolder(kept, folder);
    }
    std::filesystem::remove_all(source());
    copyFolder(place_.at("start-source"), source());
    std::filesystem::remove_all(place().scratch);
  }
  static void copyFolder(const std::string& from, const std::string& to) {
    const std::string command = "cp -a '" + from + "' '" + to + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Runs the verb here with its mutating calls on the archives counted and recorded.
  std::vector<FaultyFileCalls::MutatingCall> runRecorded(const WritingVerb& verb) {
    FaultyFileCalls calls;
    for (const auto& folder : place().written()) calls.watchFolder(folder);
    calls.recordMutatingCalls();
    std::optional<KLException> failure;
    {
      ScopedFileCalls installed(calls);
      failure = verb.run(place());
    }
    EXPECT_FALSE(failure) << verb.name << ": " << failure->what();
    return calls.recordedCalls();
  }

  // Runs the verb in a child started afresh on `childTest`, stopped before call `number`.
  SweepChildEnd runStoppedChild(const std::string& childTest, const WritingVerb& verb, uint64_t number,
                                SweepCase mode) {
    auto child = KilledChild::start(program_.c_str(), childTest,
                                    {{kSweepPlace, place_.path()},
                                     {kSweepVerb, verb.name},
                                     {kSweepStop, std::to_string(number)},
                                     {kSweepMode, sweepCaseName(mode)},
                                     {"XDG_DATA_HOME", dataHomeOfThisProcess()}},
                                    kSweepReport);
    const char told = lastTold(child, std::chrono::seconds(120));
    if (told == 0) ::kill(child.pid, SIGKILL);  // silent and not ended in time
    const int status = child.reap();
    if (told == kSweepFinished) return {SweepChildEnd::Kind::Finished, status};
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const bool cut = WIFEXITED(status) && WEXITSTATUS(status) == FaultyFileCalls::kPowerCutExitStatus;
    if ((mode == SweepCase::Kill && killed) || (mode == SweepCase::PowerCut && cut))
      return {SweepChildEnd::Kind::Stopped, status};
    return {SweepChildEnd::Kind::Failed, status};
  }

  // The last byte the child told before its end (0 when it told none or outlived the limit).
  static char lastTold(const KilledChild& child, std::chrono::seconds limit) {
    char told = 0;
    for (;;) {
      pollfd poll{child.report, POLLIN, 0};
      if (::poll(&poll, 1, int(std::chrono::milliseconds(limit).count())) <= 0) return 0;
      char byte = 0;
      if (::read(child.report, &byte, 1) != 1) return told;
      told = byte;
    }
  }

  // Whether the content lies between before and after for a verb that commits its layers
  // in steps: before's layers first, then some of after's.
  static bool betweenSteps(const ArchiveContent& content, const ArchiveContent& before, const ArchiveContent& after) {
    auto startsWith = [](const ArchiveContent& whole, const ArchiveContent& part) {
      return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
    };
    return startsWith(content, before) && startsWith(after, content);
  }

  // What a stop must leave: a readable archive whose layers recall as before or as after
  // the verb (or between, for a verb that commits in steps), with what else the verb
  // asks, which then takes a capture and verifies.
  void checkAfterStop(const WritingVerb& verb, const ArchiveContent& before, const ArchiveContent& after) {
    try {
      const ArchiveContent content = archiveContent(owners_);
      EXPECT_TRUE(content == before || content == after || (verb.stepwise && betweenSteps(content, before, after)))
          << "the layers recall as neither before nor after the verb: " << describe(content) << " (before "
          << describe(before) << ", after " << describe(after) << ")";
      if (verb.alsoLeaves) {
        ASSERT_NO_FATAL_FAILURE(verb.alsoLeaves(place()));
      }
      auto failure = capture();
      ASSERT_FALSE(failure) << "the next capture: " << failure->what();
      auto verify = VerifyCommand::make();
      verify->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
      failure = runToEnd(verify);
      EXPECT_FALSE(failure) << "verify after the next capture: " << failure->what();
    } catch (const KLException& e) {
      ADD_FAILURE() << "the archive after the stop: " << e.what();
    }
  }

  // The archive of three layers readied for the verb, kept as the start of every run.
  void readyFor(const WritingVerb& verb) {
    ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
    if (verb.prepare) {
      ASSERT_NO_FATAL_FAILURE(verb.prepare(place()));
    }
    ASSERT_NO_FATAL_FAILURE(keepStart());
  }

  // The verb's recorded calls never rename an item or write the data file's header while
  // an archive file holds unsynced writes.
  void expectSyncOrder(const WritingVerb& verb) {
    ASSERT_NO_FATAL_FAILURE(readyFor(verb));
    const auto calls = runRecorded(verb);
    EXPECT_EQ(firstSyncOrderViolation(calls, archive() + "/repository.data", place_.path()), "");
  }

  // Stops the verb before a sample of its mutating calls (see the file's comment), each
  // run from the kept start in a child started afresh on `childTest`; the cases the table
  // lists are skipped. Call with the archive readied for the verb and its start kept.
  void sweepStops(const WritingVerb& verb, SweepCase stop, const std::vector<KnownSweepFailure>& knownFailing,
                  const std::string& childTest, uint64_t sampled) {
    owners_ = verb.owners ? verb.owners(place()) : std::vector<std::string>();
    const ArchiveContent before = archiveContent(owners_);
    ASSERT_NO_FATAL_FAILURE(restoreStart());
    const auto calls = runRecorded(verb);
    const uint64_t count = calls.size();
    const ArchiveContent after = archiveContent(owners_);
    ASSERT_GT(count, 0u) << verb.name << " wrote nothing";

    int stopped = 0, finished = 0;
    std::string skipped;
    for (uint64_t number : sweepCallNumbers(count, sampled)) {
      if (const auto* known = knownSweepFailure(knownFailing, verb.name, stop, number)) {
        skipped += "\ncall " + std::to_string(number) + ": " + known->fault;
        continue;
      }
      const std::string context = verb.name + " stopped (" + sweepCaseName(stop) + ") before call " +
                                  std::to_string(number) + " of " + std::to_string(count) +
                                  (number <= count ? " (" + describeCall(calls[number - 1], place_.path()) + ")" : "");
      SCOPED_TRACE(context);
      ASSERT_NO_FATAL_FAILURE(restoreStart());
      const auto end = runStoppedChild(childTest, verb, number, stop);
      ASSERT_NE(end.kind, SweepChildEnd::Kind::Failed) << "the child ended with status " << end.status;
      // Each call starts from the kept files again: one failing call does not end the sweep.
      checkAfterStop(verb, before, after);
      ++(end.kind == SweepChildEnd::Kind::Stopped ? stopped : finished);
    }
    std::cout << verb.name << " (" << sweepCaseName(stop) << "): " << count << " calls, " << stopped
              << " stopped, " << finished << " ran to the end\n";
    if (!skipped.empty()) GTEST_SKIP() << "known to fail:" << skipped;
  }

  std::string program_ = "commands_tests";
  std::vector<std::string> owners_;  // those the verb's recalls name
};

}  // namespace kavrell::testing
