/*
 * Checks how stall text becomes a pressure level and how the running source turns level changes
 * into notifications. The text and file tests need no shared state. The source test swaps in a
 * probe with a settable level, forces readings and compares the recorded posts with the expected
 * sequence. The source outlives the test, so that test must cope with a second run in the same
 * process and has to give the probe back at the end.
 */
#include "repository/package/MemoryPressure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

class FixedProbe : public MemoryPressureProbe {
 public:
  std::optional<uint64_t> level() override {
    // The source calls this on its own queue while the test thread sets the value, so both take
    // the mutex.
    std::lock_guard<std::mutex> guard(mutex);
    return value;
  }
  void set(std::optional<uint64_t> v) {
    std::lock_guard<std::mutex> guard(mutex);
    value = v;
  }
  std::mutex mutex;
  std::optional<uint64_t> value;
};

// Collects the "pressure" values of every notification posted while it lives.
class PressureRecorder {
 public:
  PressureRecorder() {
    token_ = NotificationCenter::defaultCenter().addObserver(
        kMemPressureChangeNotification, {}, [this](const Notification& note) {
          std::lock_guard<std::mutex> guard(mutex_);
          auto found = note.userInfo.find(kMemPressureKey);
          // A missing value is recorded as -1, which is no level, so it shows up in the comparison
          // instead of being lost.
          values_.push_back(found == note.userInfo.end() ? -1 : found->second.intValue(-1));
        });
  }
  // The observer's block holds a bare pointer to this recorder, so it must be unregistered before
  // the members go.
  ~PressureRecorder() { NotificationCenter::defaultCenter().removeObserver(token_); }
  std::vector<int64_t> values() {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
  }

 private:
  NotificationCenter::Observer token_;
  std::mutex mutex_;
  std::vector<int64_t> values_;
};

TEST(MemoryPressureText, LevelsFromStallAverages) {
  // The pairs sit on the edges of the thresholds: 9.99 with 1.99 is still normal, while 10.00 or a
  // full value of 2.00 alone is a warning. With 12.00 and 10.00 the full value decides and gives
  // critical.
  struct Case {
    const char* text;
    std::optional<uint64_t> level;
  } cases[] = {
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1},
      {"some avg10=9.99 avg60=0 avg300=0 total=1\nfull avg10=1.99 avg60=0 avg300=0 total=1\n", 1},
      {"some avg10=10.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=1\n", 2},
      {"some avg10=3.00 avg60=0 avg300=0 total=1\nfull avg10=2.00 avg60=0 avg300=0 total=1\n", 2},
      {"some avg10=40.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=1\n", 4},
      {"some avg10=12.00 avg60=0 avg300=0 total=1\nfull avg10=10.00 avg60=0 avg300=0 total=1\n", 4},
      {"some avg10=50.00 avg60=0 avg300=0 total=1\n", 4},  // older kernels: no "full" line
      {"", std::nullopt},
      {"full avg10=50.00\n", std::nullopt},
      {"some avg10=abc avg60=0\n", std::nullopt},
      {"some avg60=1.00\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryPressureLevelFromStallText(c.text), c.level) << c.text;
  }
}

TEST(MemoryPressureText, ProbeReadsFileAndAnswersNoneWhenMissing) {
  testing::TemporaryFolder folder;
  testing::writeFile(folder.at("memory"), "some avg10=15.00 avg60=1 avg300=0 total=9\nfull avg10=0.50 avg60=0 avg300=0 total=2\n");
  // 15.00 reaches the warning limit of 10 for "some", though 0.50 for "full" stays below its own.
  EXPECT_EQ(PressureStallProbe(folder.at("memory")).level(), std::optional<uint64_t>(2));
  EXPECT_EQ(PressureStallProbe(folder.at("absent")).level(), std::nullopt);
}

// The source is process-wide, so its life is tested as one sequence.
TEST(MemoryPressureSource, StartsOncePostsChangesAndReposts) {
  // A repeated run finds the source still running from the first.
  static bool startedBefore = false;
  auto probe = std::make_shared<FixedProbe>();
  if (!startedBefore) {
    // Zero is none of the levels; it means that no reading was taken yet.
    EXPECT_EQ(CurrentMemoryPressure(), 0u);
  } else {
    // Leave normal, so that the first reading below is a change again.
    probe->set(kMemoryPressureCritical);
    SetMemoryPressureProbe(probe);
    CheckMemoryPressureNow();
  }
  probe->set(kMemoryPressureNormal);
  SetMemoryPressureProbe(probe);
  // The recorder must exist before the source starts, or the post of the first reading could be
  // missed.
  PressureRecorder recorder;

  EXPECT_EQ(StartMemoryPressureSource(), !startedBefore);
  startedBefore = true;
  EXPECT_FALSE(StartMemoryPressureSource());
  // The timer's first reading and this one run one after the other on the serial queue. Whichever
  // comes first posts 1 and the other finds no change, so one value is recorded in either order.
  CheckMemoryPressureNow();
  EXPECT_EQ(CurrentMemoryPressure(), kMemoryPressureNormal);
  EXPECT_EQ(recorder.values(), std::vector<int64_t>({1}));  // first reading posted once

  CheckMemoryPressureNow();  // unchanged: no second post
  EXPECT_EQ(recorder.values(), std::vector<int64_t>({1}));

  probe->set(kMemoryPressureWarning);
  CheckMemoryPressureNow();
  EXPECT_EQ(CurrentMemoryPressure(), kMemoryPressureWarning);
  probe->set(kMemoryPressureCritical);
  CheckMemoryPressureNow();
  // Unavailable information counts as normal.
  probe->set(std::nullopt);
  // With a probe set, a missing level does not cancel the timer; it counts as 1, so the change
  // from 4 is posted.
  CheckMemoryPressureNow();
  EXPECT_EQ(CurrentMemoryPressure(), kMemoryPressureNormal);

  RepostMemoryPressure();
  // The last 1 comes from the repost, which does not ask whether the level changed.
  EXPECT_EQ(recorder.values(), std::vector<int64_t>({1, 2, 4, 1, 1}));
  // The source goes on polling after the test, so it is put back to the kernel's file.
  SetMemoryPressureProbe(nullptr);
}

}  // namespace
}  // namespace kavrell
