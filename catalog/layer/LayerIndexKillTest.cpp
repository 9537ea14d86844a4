// Kills while the layer index is rewritten: a child process deletes the middle layer of
// three and puts it back, rewriting the whole layer index each time, committing and
// closing, over and over; the parent kills it (SIGKILL) at a random moment. After each
// kill the archive opens (mending what the kill left, or, every other time, for reading
// only, which finishes an unfinished commit first) and holds either the three layers or the two, each whole: the same session
// numbers, every volume tree and every reference set as written.
//
// The loop runs for KAVRELL_KILL_SECONDS seconds (default 3); KAVRELL_KILL_SEED replays
// the kill delays of a run whose seed a failure printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/testing/LayerIndexTestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LayerShape;

double settingOr(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtod(value, nullptr) : fallback;
}

// Trees large enough that a rewrite takes a while.
LayerShape shapeOf(uint32_t session) { return {.session = session, .volumesByClient = {{"A", "B"}, {"C"}}, .folders = 3000}; }

// Shared with the child: what it has done, and why it stopped when it stopped by itself.
struct ChildProgress {
  volatile uint64_t commits;
  volatile int rewriting;
  char error[512];
};

class LayerIndexKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // A child forked while another thread is inside the sanitizer's allocator can hang;
    // the normal build runs this test.
    GTEST_SKIP() << "kill tests fork the test process";
#endif
    registerLayerCatalog();
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    package = open(PreparationMode::captureWithDataHash());
    std::vector<std::string> all;
    for (uint32_t session : {2u, 4u, 6u}) {
      auto layer = testing::makeLayer(*package, shapeOf(session));
      package->layerSet()->addNewLayer(layer);
      all.push_back(testing::summaryOf(layer));
    }
    package->finish();
    package->close();
    whole_ = all;
    withoutMiddle_ = {all[0], all[2]};
    // One round of the child's work, timed: the kills are spread over a few of them.
    const auto start = Clock::now();
    for (int round = 0; round < 2; ++round) rewriteOnce();
    cycle_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start) / 2;

    progress_ = static_cast<ChildProgress*>(
        ::mmap(nullptr, sizeof(ChildProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(progress_, MAP_FAILED);
    const char* seed = std::getenv("KAVRELL_KILL_SEED");
    seed_ = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device()();
    random_.seed(seed_);
  }
  void TearDown() override {
    if (progress_ && progress_ != MAP_FAILED) ::munmap(progress_, sizeof(ChildProgress));
  }

  RepositoryPackage::Ref open(uint64_t mode) const {
    auto package = RepositoryPackage::makeWithRepositoryPath(folder_.at("archive"));
    package->prepareWithMode(mode);
    return package;
  }

  // Deletes the middle layer of three, or puts it back, and commits.
  void rewriteOnce() {
    auto package = open(PreparationMode::captureWithDataHash());
    auto set = package->layerSet();
    if (progress_) progress_->rewriting = 1;
    if (set->count() == 3) {
      set->replaceLayersInRange(1, 1, {});
    } else {
      set->replaceLayersInRange(1, 0, {testing::makeLayer(*package, shapeOf(4))});
    }
    package->finish();
    package->close();
    if (progress_) progress_->rewriting = 0;
  }

  // The child: rewrites the layer index until it is killed.
  [[noreturn]] void runChild() {
    try {
      for (;;) {
        rewriteOnce();
        progress_->commits = progress_->commits + 1;
      }
    } catch (const std::exception& e) {
      std::strncpy(progress_->error, e.what(), sizeof progress_->error - 1);
    }
    ::_exit(3);
  }

  // Kills a child after a delay between 0 and three rounds of the child's loop (opening
  // included), spread evenly on a logarithmic scale so that short and long delays are
  // both tried.
  void killChild() {
    progress_->commits = 0;
    progress_->error[0] = 0;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) runChild();
    std::uniform_real_distribution<double> exponent(0, std::log(3.0 * double(cycle_.count()) + 2));
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(std::exp(exponent(random_)))));
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      FAIL() << "the child stopped by itself: " << progress_->error;
    }
    if (progress_->rewriting) ++killsWhileRewriting_;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    commits_ += progress_->commits;
  }

  // The archive opens and holds one of the two sets of layers, whole.
  void check(uint64_t mode, const std::string& context) {
    try {
      auto package = open(mode);
      auto layers = package->layerSet()->layers();
      std::vector<std::string> read;
      for (const auto& layer : layers) read.push_back(testing::summaryOf(layer));
      if (read == whole_) {
        ++sawWhole_;
      } else if (read == withoutMiddle_) {
        ++sawWithoutMiddle_;
      } else {
        ADD_FAILURE() << context << ": " << read.size() << " layers that are neither set";
      }
      package->close();
    } catch (const KLException& e) {
      ADD_FAILURE() << context << ": " << e.what();
    }
  }

  testing::TemporaryFolder folder_;
  std::vector<std::string> whole_, withoutMiddle_;
  ChildProgress* progress_ = nullptr;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  std::chrono::microseconds cycle_{0};
  uint64_t commits_ = 0;
  int killsWhileRewriting_ = 0, sawWhole_ = 0, sawWithoutMiddle_ = 0;
};

TEST_F(LayerIndexKillTest, AfterAKillEitherTheOldOrTheNewLayersAreThereWhole) {
  const double seconds = settingOr("KAVRELL_KILL_SECONDS", 3);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int kills = 0;
  while ((Clock::now() < end || kills < 4) && !HasFailure()) {
    killChild();
    ++kills;
    std::ostringstream context;
    context << "KAVRELL_KILL_SEED=" << seed_ << ", kill " << kills;
    // Every other time a reading open first, which leaves any mending to the next child.
    if (kills % 2 == 0) check(PreparationMode::kRestore, context.str() + " (reading)");
    check(PreparationMode::captureWithDataHash(), context.str());
  }
  std::cout << kills << " kills (round " << cycle_.count() / 1000 << " ms; " << killsWhileRewriting_
            << " while rewriting), " << commits_ << " rewrites committed; found 3 layers " << sawWhole_ << " times, 2 layers " << sawWithoutMiddle_
            << " times (KAVRELL_KILL_SEED=" << seed_ << ")\n";
}

}  // namespace
}  // namespace kavrell
