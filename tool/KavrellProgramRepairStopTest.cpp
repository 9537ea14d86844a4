// A repair of a data file cut short, stopped (killed, or by a power cut) right before one
// of its mutating file calls on the archive, and then the built `kavrell` program: the
// next repair mends what the stopped one left, and whenever it ends with status 0 or 4
// ("repaired with losses") the archive verifies, also after the next capture.
//
// The stopped repair runs in a child (this test program started afresh on a disabled
// child test) with the fault-injecting file calls underneath. By default a third of the
// calls between the data file's header recording the records the repair wrote and the
// promotion journal's arrival in place are tried, and a few calls spread over the rest;
// KAVRELL_SWEEP_ALL=1 tries every call, KAVRELL_SWEEP_CALLS=n,m,... only those.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/RepairCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/FileCalls.h"
#include "processing/testing/KilledChild.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

constexpr const char* kStopArchive = "KAVRELL_REPAIR_STOP_ARCHIVE";
constexpr const char* kStopCall = "KAVRELL_REPAIR_STOP_CALL";
constexpr const char* kStopPowerCut = "KAVRELL_REPAIR_STOP_POWER_CUT";
constexpr const char* kStopReport = "KAVRELL_REPAIR_STOP_FD";
constexpr char kStarted = 's', kFinished = 'd', kFailed = 'f';
constexpr uint64_t kCut = 300 * 1024;
// Calls tried outside the window, spread over the whole repair.
constexpr uint64_t kSpread = 6;

using Call = FaultyFileCalls::MutatingCall;

std::optional<KLException> repairInPlace(const std::string& archive) {
  struct Runner : CommandRoundTripTest {
    using CommandRoundTripTest::runToEnd;
  };
  auto command = RepairCommand::make();
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  return Runner::runToEnd(command);
}

bool settingOn(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::string(value) != "0";
}

// The child: repairs the archive its environment names, stopped where it says.
class KavrellProgramRepairStopChild : public CommandRoundTripTest {};

TEST_F(KavrellProgramRepairStopChild, DISABLED_Repair) {
  const char* archive = std::getenv(kStopArchive);
  const char* call = std::getenv(kStopCall);
  const char* report = std::getenv(kStopReport);
  if (!archive || !call || !report) GTEST_SKIP() << "run by KavrellProgramRepairStopTest only";
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  FaultyFileCalls calls;
  calls.watchFolder(archive);
  calls.stopBeforeMutatingCall(std::strtoull(call, nullptr, 10), settingOn(kStopPowerCut)
                                                                    ? FaultyFileCalls::CallStop::PowerCut
                                                                    : FaultyFileCalls::CallStop::Kill);
  std::optional<KLException> failure;
  {
    ScopedFileCalls installed(calls);
    failure = repairInPlace(archive);
  }
  // "Repaired with losses" is how a repair of a cut file ends well.
  const char told = failure && !failure->hasFlag(".Complete") ? kFailed : kFinished;
  ASSERT_EQ(::write(fd, &told, 1), 1);
}

class KavrellProgramRepairStopTest : public CommandRoundTripTest {
 protected:
  std::string cutArchive() const { return run_.at("cut.varnia"); }
  std::string stoppedArchive() const { return run_.at("archive.varnia"); }
  std::string tree() const { return run_.at("tree"); }

  static std::string noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = char(random());
    return bytes;
  }

  ProgramResult expectRun(const std::vector<std::string>& arguments) {
    ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
    return result;
  }

  // The tree of the nth capture: a third of the small files change each time, a folder
  // goes at the third, the large file changes every time.
  void writeState(int state) {
    for (int f = 0; f < 3; ++f) {
      const std::string folder = tree() + "/folder-" + std::to_string(f);
      std::filesystem::create_directories(folder);
      for (int k = 0; k < 6; ++k) {
        if ((k + f + state) % 3 != 0) continue;
        writeFile(folder + "/small-" + std::to_string(k),
                  noise(600 + 71 * k + state, uint32_t(f * 100 + k + 1000 * state)));
      }
    }
    if (state == 3) std::filesystem::remove_all(tree() + "/folder-2");
    writeFile(tree() + "/large", noise(size_t(200000) + 1000 * state, uint32_t(77 + state)));
  }
  // Three layers; the data file then cut by 300 KB takes the last layer's records and some
  // of the second's, so the repair writes records of its own.
  void makeCutArchive() {
    expectRun({"create", cutArchive()});
    for (int state = 1; state <= 3; ++state) {
      writeState(state);
      expectRun({"capture", cutArchive(), tree()});
    }
    const std::string data = cutArchive() + "/repository.data";
    const uint64_t size = std::filesystem::file_size(data);
    ASSERT_GT(size, kCut);
    std::filesystem::resize_file(data, size - kCut);
  }

  void restoreCut() {
    std::filesystem::remove_all(stoppedArchive());
    std::filesystem::copy(cutArchive(), stoppedArchive(), std::filesystem::copy_options::recursive);
  }

  // The repair run here to its end, its mutating calls on the archive recorded.
  std::vector<Call> recordRepair() {
    restoreCut();
    FaultyFileCalls calls;
    calls.watchFolder(stoppedArchive());
    calls.recordMutatingCalls();
    std::optional<KLException> failure;
    {
      ScopedFileCalls installed(calls);
      failure = repairInPlace(stoppedArchive());
    }
    // A repair of a cut file ends "repaired with losses".
    EXPECT_TRUE(!failure || failure->hasFlag(".Complete")) << failure->what();
    return calls.recordedCalls();
  }

  // The calls to stop before (see the file's comment). The window: the data file's header
  // has recorded records the repair wrote, and the new indexes are not yet promoted (the
  // promotion journal is not in place); every third call of it is tried.
  std::vector<uint64_t> stopCalls(const std::vector<Call>& calls) const {
    std::set<uint64_t> numbers;
    const uint64_t count = calls.size();
    if (const char* named = std::getenv("KAVRELL_SWEEP_CALLS"); named && *named) {
      std::stringstream list(named);
      for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) numbers.insert(std::strtoull(item.c_str(), nullptr, 10));
      return {numbers.begin(), numbers.end()};
    }
    const bool all = settingOn("KAVRELL_SWEEP_ALL");
    const std::string data = stoppedArchive() + "/repository.data";
    const std::string journal = stoppedArchive() + "/promotion.journal";
    uint64_t headerWritten = 0, journalInPlace = 0;
    for (uint64_t n = 1; n <= count && journalInPlace == 0; ++n) {
      const Call& call = calls[n - 1];
      if (call.kind == Call::Kind::Write && call.path == data && call.position == 0) headerWritten = n;
      if (call.kind == Call::Kind::Rename && call.toPath == journal) journalInPlace = n;
    }
    EXPECT_NE(journalInPlace, 0u) << "the repair put no promotion journal in place";
    for (uint64_t n = headerWritten + 1; n <= journalInPlace; ++n)
      if (all || (n - headerWritten - 1) % 3 == 0 || n == journalInPlace) numbers.insert(n);
    for (uint64_t n = 1; all && n <= count; ++n) numbers.insert(n);
    for (uint64_t k = 1; k <= kSpread; ++k) numbers.insert(std::max<uint64_t>(1, count * k / kSpread));
    return {numbers.begin(), numbers.end()};
  }

  // Runs the stopped repair in a child; false (with a failure added) when it did not stop
  // as asked or run to its end.
  bool runStopped(uint64_t call, bool powerCut) {
    auto child = KilledChild::start("tool_tests", "KavrellProgramRepairStopChild.DISABLED_Repair",
                                    {{kStopArchive, stoppedArchive()},
                                     {kStopCall, std::to_string(call)},
                                     {kStopPowerCut, powerCut ? "1" : "0"},
                                     {"XDG_DATA_HOME", dataHomeOfThisProcess()}},
                                    kStopReport);
    char told = 0;
    for (;;) {
      pollfd poll{child.report, POLLIN, 0};
      char byte = 0;
      if (::poll(&poll, 1, 120000) <= 0 || ::read(child.report, &byte, 1) != 1) break;
      told = byte;
    }
    const int status = child.reap();
    const bool stopped = powerCut ? WIFEXITED(status) && WEXITSTATUS(status) == FaultyFileCalls::kPowerCutExitStatus
                                  : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(stopped || told == kFinished) << "the child ended with status " << status << ", told '" << told << "'";
    return stopped || told == kFinished;
  }

  // What the stopped repair left: the next repair mends it, and the archive then verifies,
  // before and after the next capture.
  void checkNextRepair() {
    const ProgramResult repair = run_.run({"repair", stoppedArchive()});
    EXPECT_TRUE(repair.exitedWith(0) || repair.exitedWith(4)) << repair.describe();
    if (!repair.exitedWith(0) && !repair.exitedWith(4)) return;
    const ProgramResult verify = run_.run({"verify", stoppedArchive()});
    EXPECT_TRUE(verify.exitedWith(0)) << "verify after a repair that ended " << repair.status << "\n"
                                      << repair.describe() << verify.describe();
    if (!verify.exitedWith(0)) return;
    expectRun({"capture", stoppedArchive(), tree()});
    expectRun({"verify", stoppedArchive()});
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramRepairStopTest, TheNextRepairOfAStoppedRepairEndsWellOnlyOverAnArchiveThatVerifies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "starts and stops children";
#endif
  ASSERT_NO_FATAL_FAILURE(makeCutArchive());
  const auto calls = recordRepair();
  ASSERT_FALSE(calls.empty());
  for (const bool powerCut : {false, true}) {
    for (const uint64_t number : stopCalls(calls)) {
      SCOPED_TRACE(std::string(powerCut ? "power cut" : "kill") + " before call " + std::to_string(number) + " of " +
                   std::to_string(calls.size()));
      restoreCut();
      if (!runStopped(number, powerCut)) continue;
      checkNextRepair();
    }
  }
}

}  // namespace
}  // namespace kavrell::testing
