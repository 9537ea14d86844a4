// Random kills: a child process writes batches of data records into one archive (its first
// batch also erases a few, leaving holes that later batches fill), commits and closes, over
// and over, and the parent kills it (SIGKILL) at a random moment: while it opens and mends,
// writes records, finishes or closes. After every kill a reading open and a capture open
// succeed (half the reading opens must have a mended archive, as verify must, and mend it
// themselves), every record whose commit the child confirmed reads back byte for byte,
// every other record the index holds is a whole block the child wrote, and the archive
// takes and commits a new batch. After some kills only the reading open is checked and the
// next child mends what the kill left, so that kills also land inside mending. The same
// archive lives through every kill of a run, so the damage of one kill meets the mending
// of the next; a third of the way through, the index is grown past the size at which
// commits save its changes to the adjunct file.
//
// Each configuration runs for KAVRELL_KILL_SECONDS seconds (default 15); KAVRELL_KILL_SEED
// replays the choices (batch sizes, block contents, kill plans) of a run whose seed a
// failure printed. The kill moments themselves depend on the machine's timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "platform/FileCalls.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Blocks that describe themselves ----
// A block starts with its seed (8 bytes) and its length (4 bytes); the seed decides the
// length and every other byte, so any record can be checked without knowing what the
// killed child wrote.

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr size_t kBlockHeader = 12;

size_t blockLength(uint64_t seed) {
  const uint64_t h = mix(seed ^ 0x5EED);
  const uint64_t kind = h % 100;
  if (kind < 75) return kBlockHeader + (h >> 8) % 500;  // small records: many per commit
  if (kind < 92) return 32 * 1024;                       // full blocks, as file data is cut
  return kBlockHeader + (h >> 8) % (64 * 1024);
}

std::vector<uint8_t> blockOf(uint64_t seed) {
  std::vector<uint8_t> block(blockLength(seed));
  storeBigEndian64(block.data(), seed);
  storeBigEndian32(block.data() + 8, uint32_t(block.size()));
  uint64_t state = seed;
  for (size_t at = kBlockHeader; at < block.size(); at += 8) {
    const uint64_t word = mix(state++);
    for (size_t i = 0; i < 8 && at + i < block.size(); ++i) block[at + i] = uint8_t(word >> (8 * i));
  }
  return block;
}

// The seed of a record that holds a whole block, else none.
std::optional<uint64_t> seedOfBlock(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kBlockHeader) return std::nullopt;
  const uint64_t seed = loadBigEndian64(bytes.data());
  if (loadBigEndian32(bytes.data() + 8) != bytes.size() || blockOf(seed) != bytes) return std::nullopt;
  return seed;
}

// ---- What the child tells the parent ----
// The child appends one message to the confirmation file after each close returns: "KCMT",
// the count, (number, seed) per record, "DONE". A message cut short by the kill has no end
// mark and is ignored. A child that fails appends "KERR", the text's length and the text.

constexpr uint32_t kCommitMark = 0x4B434D54;  // "KCMT"
constexpr uint32_t kEndMark = 0x444F4E45;     // "DONE"
constexpr uint32_t kErrorMark = 0x4B455252;   // "KERR"

void appendMessage(const std::string& path, const std::vector<uint8_t>& message) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) ::_exit(4);
  if (::write(fd, message.data(), message.size()) != ssize_t(message.size())) ::_exit(4);
  ::close(fd);
}

void putWord(std::vector<uint8_t>& out, uint32_t value) {
  out.resize(out.size() + 4);
  storeBigEndian32(out.data() + out.size() - 4, value);
}

void putLong(std::vector<uint8_t>& out, uint64_t value) {
  out.resize(out.size() + 8);
  storeBigEndian64(out.data() + out.size() - 8, value);
}

struct ChildReport {
  std::vector<std::pair<uint32_t, uint64_t>> confirmed;  // number, seed
  std::optional<std::string> error;
};

ChildReport readReport(const std::string& path) {
  ChildReport report;
  const std::string text = testing::readFile(path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  while (at + 8 <= text.size()) {
    const uint32_t mark = loadBigEndian32(bytes + at);
    const uint32_t count = loadBigEndian32(bytes + at + 4);
    if (mark == kErrorMark) {
      report.error = text.substr(at + 8, std::min<size_t>(count, text.size() - at - 8));
      break;
    }
    const size_t end = at + 8 + size_t(count) * 12;
    if (mark != kCommitMark || end + 4 > text.size() || loadBigEndian32(bytes + end) != kEndMark) break;
    for (size_t i = at + 8; i < end; i += 12)
      report.confirmed.emplace_back(loadBigEndian32(bytes + i), loadBigEndian64(bytes + i + 4));
    at = end + 4;
  }
  return report;
}

// ---- Where the child is ----
// Kept in memory shared with the parent: the phase the child is in and how often it has
// entered each phase, so the parent can aim a kill at, say, the third close.

enum Phase : uint32_t { kOpening = 1, kWriting, kFinishing, kClosing, kBetween, kPhaseCount };
const char* const kPhaseNames[] = {"starting", "opening", "writing", "finishing", "closing", "between commits"};

struct SharedProgress {
  std::atomic<uint32_t> phase;
  std::atomic<uint32_t> entered[kPhaseCount];
};

// ---- Configurations ----

struct Configuration {
  const char* name;
  int64_t correctionLevel;  // 0: none
  bool password;
};

void PrintTo(const Configuration& configuration, std::ostream* out) { *out << configuration.name; }

class PasswordDelegate : public RepositorySecurityDelegate {
 public:
  std::optional<std::string> securityAsksForPassword(RepositorySecurity&, PasswordRequestReason) override {
    return std::string(kPassword);
  }
  static constexpr const char* kPassword = "records outlive their writer";
};

// Ends the test process with the context of the step that hangs, so that a read that never
// returns shows which kill led to it instead of running into the test runner's timeout.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void step(const std::string& context) {
    std::lock_guard<std::mutex> guard(lock_);
    context_ = context;
    deadline_ = Clock::now() + limit_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopped_) {
      if (Clock::now() > deadline_) {
        std::fprintf(stderr, "no progress for %lld s after %s\n", (long long)limit_.count(), context_.c_str());
        std::abort();
      }
      wake_.wait_for(guard, std::chrono::milliseconds(200));
    }
  }

  const std::chrono::seconds limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::string context_ = "the start";
  Clock::time_point deadline_ = Clock::now() + limit_;
  std::thread thread_;
};

double settingOr(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtod(value, nullptr) : fallback;
}

class RandomKillTest : public testing::ArchiveFixture, public ::testing::WithParamInterface<Configuration> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // A child forked while another thread is inside the sanitizer's allocator can hang;
    // the normal build runs these tests.
    GTEST_SKIP() << "kill tests fork the test process";
#endif
    const Configuration& configuration = GetParam();
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    if (configuration.correctionLevel)
      package->setSetting(PlistValue(configuration.correctionLevel), RepositoryPackage::kCorrectionCodeLevelKey);
    package->prepareWithMode(PreparationMode::kCreateArchive);
    if (configuration.password) {
      std::string password = PasswordDelegate::kPassword;
      package->security()->installEncryptionKeyWithLength(256, &password);
    }
    package->finish();
    package->close();
    progress_ = static_cast<SharedProgress*>(
        ::mmap(nullptr, sizeof(SharedProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(progress_, MAP_FAILED);
    const char* seed = std::getenv("KAVRELL_KILL_SEED");
    seed_ = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device()();
    random_.seed(seed_);
  }
  void TearDown() override {
    if (progress_ && progress_ != MAP_FAILED) ::munmap(progress_, sizeof(SharedProgress));
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  RepositoryPackage::Ref open(uint64_t mode) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    if (GetParam().password) package->setSecurityDelegate(delegate_);
    package->prepareWithMode(mode);
    return package;
  }

  uint64_t newSeed() { return random_(); }

  // A batch: mostly new blocks, some repeated within the batch or from committed records.
  std::vector<uint64_t> batchSeeds(size_t count) {
    std::vector<uint64_t> seeds;
    for (size_t i = 0; i < count; ++i) {
      const auto choice = random_() % 100;
      if (choice < 5 && !seeds.empty()) {
        seeds.push_back(seeds[random_() % seeds.size()]);
      } else if (choice < 10 && !confirmed_.empty()) {
        auto at = confirmed_.begin();
        std::advance(at, random_() % std::min<size_t>(confirmed_.size(), 64));
        seeds.push_back(at->second);
      } else {
        seeds.push_back(newSeed());
      }
    }
    return seeds;
  }

  void fail(const std::string& problem) { problems_.push_back(problem); }

  void reportProblems() {
    if (problems_.empty()) return;
    for (const auto& problem : problems_) ADD_FAILURE() << problem;
  }

  void enter(Phase phase) {
    progress_->phase = phase;
    ++progress_->entered[phase];
  }

  // The child: commits batches until it is killed.
  [[noreturn]] void runChild(const std::string& reportPath) {
    random_.seed(mix(seed_ ^ kills_));  // not the choices the parent makes next
    try {
      for (bool first = true;; first = false) {
        enter(kOpening);
        auto package = open(PreparationMode::captureWithDataHash());
        enter(kWriting);
        // The first batch also erases records, so that later ones write into holes.
        if (first)
          for (uint32_t number : erasing_) package->packageStore()->erasePackage(number);
        std::vector<uint8_t> message;
        putWord(message, kCommitMark);
        const auto seeds = batchSeeds(1 + random_() % 300);
        putWord(message, uint32_t(seeds.size()));
        for (uint64_t seed : seeds) {
          const auto block = blockOf(seed);
          putWord(message, package->writeData(block.data(), block.size()));
          putLong(message, seed);
        }
        putWord(message, kEndMark);
        enter(kFinishing);
        package->finish();
        enter(kClosing);
        package->close();
        enter(kBetween);
        appendMessage(reportPath, message);
        for (size_t i = 8; i + 4 < message.size(); i += 12)
          confirmed_.emplace(loadBigEndian32(&message[i]), loadBigEndian64(&message[i + 4]));
      }
    } catch (const std::exception& e) {
      std::vector<uint8_t> message;
      const std::string text = e.what();
      putWord(message, kErrorMark);
      putWord(message, uint32_t(text.size()));
      message.insert(message.end(), text.begin(), text.end());
      appendMessage(reportPath, message);
    }
    ::_exit(3);
  }

  // How the parent picks the moment: either a delay from the fork, or a shorter delay
  // after the child enters a phase for the nth time.
  struct KillPlan {
    Phase aim = kOpening;
    uint32_t nth = 0;
    bool fromFork = true;
    std::chrono::microseconds delay{0};
  };

  std::chrono::microseconds logUniform(double maxMicros) {
    std::uniform_real_distribution<double> exponent(0, std::log(maxMicros));
    return std::chrono::microseconds(int64_t(std::exp(exponent(random_))) - 1);
  }

  KillPlan pickPlan() {
    KillPlan plan;
    const auto choice = random_() % 8;
    if (choice < 2) {
      plan.delay = logUniform(2e6);
      return plan;
    }
    plan.fromFork = false;
    plan.aim = choice < 4 ? kWriting : choice < 6 ? kFinishing : kClosing;
    plan.nth = random_() % 3;
    plan.delay = logUniform(plan.aim == kWriting ? 200e3 : 20e3);
    return plan;
  }

  std::string describe(const KillPlan& plan) const {
    std::ostringstream text;
    text << GetParam().name << ", KAVRELL_KILL_SEED=" << seed_ << ", kill " << kills_ << ": ";
    if (plan.fromFork) {
      text << plan.delay.count() << " us after the fork";
    } else {
      text << plan.delay.count() << " us into " << kPhaseNames[plan.aim] << " #" << plan.nth + 1;
    }
    text << ", killed while " << kPhaseNames[killedIn_];
    if (adjunctAtKill_) text << " (adjunct present)";
    return text.str();
  }

  bool adjunctPresent() const {
    for (const auto& name : listing())
      if (name.rfind("package_adjunct", 0) == 0) return true;
    return false;
  }

  // Forks a child and kills it as planned.
  void killChild(const KillPlan& plan) {
    const std::string reportPath = folder_.at("report");
    std::filesystem::remove(reportPath);
    progress_->phase = 0;
    for (auto& count : progress_->entered) count = 0;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) runChild(reportPath);
    // A child that fails ends by itself; it is not waited for until the limit.
    int status = 0;
    bool ended = false;
    auto endedByItself = [&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); };
    if (!plan.fromFork) {
      const auto limit = Clock::now() + std::chrono::seconds(20);
      while (progress_->entered[plan.aim] <= plan.nth && Clock::now() < limit && !endedByItself())
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (!endedByItself()) std::this_thread::sleep_for(plan.delay);
    killedIn_ = progress_->phase;
    adjunctAtKill_ = adjunctPresent();
    if (!endedByItself()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ++kills_;
    ++killsByPhase_[killedIn_];
    if (killedIn_ == kClosing && adjunctAtKill_) ++closingKillsWithAdjunct_;
    const ChildReport report = readReport(reportPath);
    for (const auto& [number, seed] : report.confirmed) confirmed_[number] = seed;
    if (report.error || !WIFSIGNALED(status))
      fail(describe(plan) + ": the child failed: " + report.error.value_or("(no message)"));
  }

  // Every confirmed record reads back; answers the records the index holds besides them.
  // Failures are added with `context`.
  std::map<uint32_t, uint64_t> checkRecords(RepositoryPackage& package, const std::string& context) {
    size_t wrong = 0;
    for (const auto& [number, seed] : confirmed_) {
      if (readBlock(package, number) != blockOf(seed) && ++wrong <= 5)
        fail(context + ": committed record " + std::to_string(number) + " does not read back");
    }
    std::map<uint32_t, uint64_t> others;
    auto index = package.packageIndex();
    if (!index) return others;
    uint64_t assigned = 0;
    for (uint32_t number = 1; number <= index->highestPackageNumber(); ++number) {
      if (!index->isAssigned(number)) continue;
      ++assigned;
      if (confirmed_.count(number)) continue;
      const auto seed = seedOfBlock(readBlock(package, number));
      if (seed) {
        others[number] = *seed;
      } else if (++wrong <= 5) {
        fail(context + ": record " + std::to_string(number) + " holds no block the child wrote");
      }
    }
    if (index->countPackages() != assigned)
      fail(context + ": the index counts " + std::to_string(index->countPackages()) + " records, " +
           std::to_string(assigned) + " assigned");
    if (assigned != confirmed_.size() + others.size()) fail(context + ": committed records missing");
    return others;
  }

  // The records the next child erases in its first batch; half the kills, none.
  void pickErasures() {
    erasing_.clear();
    if (confirmed_.empty() || random_() % 2 == 0) return;
    for (int i = 0; i < 3; ++i) {
      auto at = confirmed_.begin();
      std::advance(at, random_() % confirmed_.size());
      erasing_.insert(at->first);
    }
  }

  // Whether the killed child's erasures were committed is read off the committed index;
  // an erased record's number may since hold a record of the same commit.
  void settleErasures(RepositoryPackage& reader) {
    for (uint32_t number : erasing_) {
      auto confirmed = confirmed_.find(number);
      if (confirmed == confirmed_.end()) continue;
      if (!reader.packageIndex()->isAssigned(number) || readBlock(reader, number) != blockOf(confirmed->second))
        confirmed_.erase(confirmed);
    }
    erasing_.clear();
  }

  // The reading open may meet an archive that still needs mending (it reads it as it is,
  // or, when it must have a mended archive as verify must, mends it through a nested
  // open) or the unfinished promotion of a commit (it finishes it first).
  void checkReadingOpen(const std::string& context) {
    using namespace PreparationMode;
    const bool mending = random_() % 2 == 0;
    try {
      auto reader = open(mending ? word({.options = kRead | kMustBeMended, .fillMap = kFieldReadOnly,
                                         .packageIndex = kFieldReadOnly, .packageStore = kFieldReadOnly})
                                 : kRestore);
      settleErasures(*reader);
      for (const auto& [number, seed] : confirmed_)
        if (readBlock(*reader, number) != blockOf(seed)) {
          fail(context + ": committed record " + std::to_string(number) + " does not read back in a reading open");
          break;
        }
      reader->close();
    } catch (const KLException& e) {
      fail(context + (mending ? ": the mending reading open failed: " : ": the reading open failed: ") + e.what());
    }
  }

  // After a kill: the archive opens for reading and for a capture, the records are intact,
  // and a new batch commits. The records that survived without confirmation are part of
  // the archive from here on.
  void checkAfterKill(const std::string& context) {
    checkReadingOpen(context);
    if (!problems_.empty()) return;
    RepositoryPackage::Ref package;
    try {
      package = open(PreparationMode::captureWithDataHash());
    } catch (const KLException& e) {
      fail(context + ": the capture open failed: " + e.what());
      return;
    }
    auto survivors = checkRecords(*package, context);
    if (!problems_.empty()) return;
    // Committed blocks are found again, not stored twice.
    for (int i = 0; i < 8 && !confirmed_.empty(); ++i) {
      auto at = confirmed_.begin();
      std::advance(at, random_() % confirmed_.size());
      const auto block = blockOf(at->second);
      uint64_t written = 1;
      const uint32_t number = package->writeData(block.data(), block.size(), &written);
      if (written != 0)
        fail(context + ": committed record " + std::to_string(at->first) + " stored again as " + std::to_string(number));
    }
    std::map<uint32_t, uint64_t> fresh;
    try {
      for (uint64_t seed : batchSeeds(1 + random_() % 20)) {
        const auto block = blockOf(seed);
        fresh[package->writeData(block.data(), block.size())] = seed;
      }
      package->finish();
      package->close();
    } catch (const KLException& e) {
      fail(context + ": committing a new batch failed: " + e.what());
      return;
    }
    confirmed_.insert(survivors.begin(), survivors.end());
    confirmed_.insert(fresh.begin(), fresh.end());
    checkReadingOpen(context + ", after the new batch");
  }

  // Grows the index past the size at which a commit of a few hundred records keeps its
  // changes in the adjunct file.
  void growIndex() {
    auto package = open(PreparationMode::captureWithDataHash());
    for (int i = 0; i < 6000; ++i) {
      uint64_t seed;
      do seed = newSeed();
      while (blockLength(seed) > 200);
      const auto block = blockOf(seed);
      confirmed_[package->writeData(block.data(), block.size())] = seed;
    }
    package->finish();
    package->close();
  }

  void run() {
    const double seconds = settingOr("KAVRELL_KILL_SECONDS", 15);
    const auto start = Clock::now();
    const auto growAt = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 3));
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool grown = false;
    Watchdog watchdog(std::chrono::seconds(120));
    while (Clock::now() < end || kills_ < 4) {
      const KillPlan plan = pickPlan();
      watchdog.step(describe(plan));
      try {
        if (!grown && Clock::now() >= growAt) {
          growIndex();
          grown = true;
        }
        pickErasures();
        killChild(plan);
        watchdog.step(describe(plan));
        // Now and then the next child meets the damage and mends it itself, so that kills
        // also land inside mending.
        if (random_() % 4 == 0) {
          checkReadingOpen(describe(plan));
        } else {
          checkAfterKill(describe(plan));
        }
      } catch (const std::exception& e) {
        fail(describe(plan) + ": " + e.what());
      }
      if (!problems_.empty()) break;
    }
    std::ostringstream summary;
    summary << GetParam().name << " (KAVRELL_KILL_SEED=" << seed_ << "): " << kills_ << " kills, "
            << confirmed_.size() << " records;";
    for (uint32_t phase = 0; phase < kPhaseCount; ++phase)
      if (killsByPhase_[phase]) summary << " " << kPhaseNames[phase] << " " << killsByPhase_[phase] << ",";
    summary << " closing with an adjunct " << closingKillsWithAdjunct_;
    std::cout << summary.str() << std::endl;
    reportProblems();
  }

  SharedProgress* progress_ = nullptr;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  std::shared_ptr<PasswordDelegate> delegate_ = std::make_shared<PasswordDelegate>();
  std::map<uint32_t, uint64_t> confirmed_;  // number -> seed of every committed record
  std::set<uint32_t> erasing_;               // erased by the child's first batch
  uint32_t kills_ = 0;
  uint32_t killedIn_ = 0;
  bool adjunctAtKill_ = false;
  uint32_t killsByPhase_[kPhaseCount] = {};
  uint32_t closingKillsWithAdjunct_ = 0;
  std::vector<std::string> problems_;
};

TEST_P(RandomKillTest, CommittedRecordsSurviveKillsAtRandomMoments) { run(); }

// The same checks after kills at each write in turn of a batch appended to a committed data
// file that ends inside a page, so that the first writes touch the page (and the companion
// files' blocks) that also hold committed records.
class KilledWriteTest : public RandomKillTest {};

TEST_P(KilledWriteTest, CommittedRecordsReadBackAfterAKillAtEachWrite) {
  {
    auto package = open(PreparationMode::captureWithDataHash());
    for (uint64_t seed : batchSeeds(40)) {
      const auto block = blockOf(seed);
      confirmed_[package->writeData(block.data(), block.size())] = seed;
    }
    package->finish();
    package->close();
  }
  for (uint64_t nth = 1; nth <= 40 && problems_.empty(); ++nth) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        auto package = open(PreparationMode::captureWithDataHash());
        FaultyFileCalls calls;
        ScopedFileCalls scoped(calls);
        calls.killAtWrite(nth);
        for (uint64_t seed : batchSeeds(6)) {
          const auto block = blockOf(seed);
          package->writeData(block.data(), block.size());
        }
        package->finish();
        package->close();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    checkAfterKill(std::string(GetParam().name) + ", killed at write " + std::to_string(nth));
    if (!WIFSIGNALED(status)) break;  // the batch committed: every write was reached
  }
  reportProblems();
}

INSTANTIATE_TEST_SUITE_P(Configurations, KilledWriteTest,
                         ::testing::Values(Configuration{"Correction4", 4, false},
                                           Configuration{"PasswordCorrection4", 4, true}),
                         [](const ::testing::TestParamInfo<Configuration>& info) { return info.param.name; });

const Configuration kConfigurations[] = {
    {"Plain", 0, false},       {"Correction1", 1, false}, {"Correction4", 4, false},
    {"Correction16", 16, false}, {"Password", 0, true},     {"PasswordCorrection4", 4, true},
};

INSTANTIATE_TEST_SUITE_P(Configurations, RandomKillTest, ::testing::ValuesIn(kConfigurations),
                         [](const ::testing::TestParamInfo<Configuration>& info) { return info.param.name; });

}  // namespace
}  // namespace kavrell
