/*
 * Checks what jobs and both supervisors promise, using TestJob, which records whether it performed
 * and completed and how many jobs ran at once. The first tests run jobs directly or through
 * WBJobSupervisor; the last three start them on WBSequentialJobSupervisor and take them back with
 * nextJob. Short sleeps make jobs overlap, end out of order or stay waiting. The counters behind
 * running and peak are static and so shared by all tests in the process.
 */
#include "foundation/WBJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/WBSequentialJob.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

// A job that sleeps, may raise, and records what ran.
class TestJob : public WBSequentialJob {
 public:
  TestJob(int id, std::chrono::milliseconds work, bool raises = false) : id(id), work_(work), raises_(raises) {}
  void perform() override {
    int value = ++running();
    int seen = peak().load();
    // Raises peak to value without losing a higher one: a failed exchange reloads seen, and the
    // loop ends once seen is at least value.
    while (value > seen && !peak().compare_exchange_weak(seen, value)) {
    }
    std::this_thread::sleep_for(work_);
    --running();
    performed = true;
    // Thrown after running is lowered and performed is set, so a failing job leaves the counters
    // right.
    if (raises_) throw std::runtime_error("job fails");
  }
  void jobComplete() override { completed = true; }

  static std::atomic<int>& running() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::atomic<int>& peak() {
    static std::atomic<int> count{0};
    return count;
  }

  const int id;
  std::atomic<bool> performed{false};
  std::atomic<bool> completed{false};

 private:
  std::chrono::milliseconds work_;
  bool raises_;
};

std::shared_ptr<TestJob> job(int id, std::chrono::milliseconds work = 0ms, bool raises = false) {
  return std::make_shared<TestJob>(id, work, raises);
}

TEST(WBJobTest, FailingOrCancelledJobStillCompletes) {
  auto failing = job(1, 0ms, true);
  // run is called on this thread, without a supervisor, so the results can be checked at once.
  failing->run();
  EXPECT_TRUE(failing->performed.load());
  EXPECT_TRUE(failing->completed.load());
  EXPECT_TRUE(failing->isFinished());

  auto cancelled = job(2);
  cancelled->cancel();
  cancelled->run();
  EXPECT_FALSE(cancelled->performed.load());
  EXPECT_TRUE(cancelled->completed.load());
  cancelled->waitUntilFinished();
}

TEST(WBJobSupervisorTest, RunsJobsWithinItsConcurrencyAndFinishWaitsForAll) {
  // Jobs of an earlier test may have raised the shared peak.
  TestJob::peak() = 0;
  WBJobSupervisor supervisor;
  supervisor.setName("test.jobs");
  supervisor.setMaxConcurrentJobs(2);
  EXPECT_EQ(supervisor.name(), "test.jobs");
  std::vector<std::shared_ptr<TestJob>> jobs;
  std::vector<WBJobRef> refs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(job(i, 5ms));
    refs.push_back(jobs.back());
  }
  supervisor.startJob(refs[0]);
  supervisor.startJobs({refs.begin() + 1, refs.end()});
  supervisor.finish();
  EXPECT_TRUE(supervisor.isFinished());
  EXPECT_EQ(supervisor.jobCount(), 0u);
  for (const auto& j : jobs) EXPECT_TRUE(j->completed.load()) << j->id;
  // Eight jobs of 5 ms under a limit of 2: a higher peak would break the limit, and 1 would mean
  // they never overlapped.
  EXPECT_EQ(TestJob::peak().load(), 2);
  EXPECT_EQ(supervisor.nextJob(), nullptr);
  EXPECT_TRUE(supervisor.isActive());
}

TEST(WBJobSupervisorTest, ShutdownCancelsWaitingJobsAndIgnoresLaterStarts) {
  WBJobSupervisor supervisor;
  supervisor.setMaxConcurrentJobs(1);
  // At limit 1 the 30 ms job holds the only slot, so the second is still waiting when shutdown
  // cancels it.
  auto first = job(1, 30ms);
  auto second = job(2);
  supervisor.startJob(first);
  supervisor.startJob(second);
  supervisor.shutdown();
  EXPECT_FALSE(supervisor.isActive());
  auto late = job(3);
  supervisor.startJob(late);
  // Shutdown does not wait; finish lets the cancelled job pass through main before the checks.
  supervisor.finish();
  EXPECT_TRUE(second->completed.load());
  EXPECT_FALSE(second->performed.load());
  EXPECT_FALSE(late->completed.load());
  EXPECT_FALSE(late->isFinished());
}

TEST(WBSequentialJobSupervisorTest, HandsBackJobsInStartOrderThenNull) {
  WBSequentialJobSupervisor supervisor;
  constexpr int kJobs = 12;
  std::thread producer([&] {
    // Job 0 works 24 ms and job 11 only 2 ms, so later jobs tend to end first and the order
    // checked below cannot come from finish times.
    for (int i = 0; i < kJobs; ++i) supervisor.startJob(job(i, std::chrono::milliseconds((kJobs - i) * 2)));
    supervisor.finish();
  });
  std::vector<int> order;
  while (WBJobRef next = supervisor.nextJob()) {
    EXPECT_TRUE(next->isFinished());
    order.push_back(static_cast<TestJob&>(*next).id);
  }
  producer.join();
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(supervisor.nextJob(), nullptr);
}

TEST(WBSequentialJobSupervisorTest, BatchLimitHoldsTheProducerUntilTheConsumerCatchesUp) {
  WBSequentialJobSupervisor supervisor(2);
  for (int i = 0; i < 3; ++i) supervisor.startJob(job(i));  // the third marks the list full
  std::atomic<bool> fourthStarted{false};
  std::thread producer([&] {
    supervisor.startJob(job(3));
    fourthStarted = true;
  });
  // Gives the producer time to run into the full list; without the pause the flag could be false
  // merely because the thread had not started.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(fourthStarted.load());
  for (int i = 0; i < 3; ++i) ASSERT_NE(supervisor.nextJob(), nullptr);
  producer.join();
  EXPECT_TRUE(fourthStarted.load());
  WBJobRef fourth = supervisor.nextJob();
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(static_cast<TestJob&>(*fourth).id, 3);
}

TEST(WBSequentialJobSupervisorTest, ShutdownLetsTheConsumerDrainWithoutHanging) {
  WBSequentialJobSupervisor supervisor;
  supervisor.setMaxConcurrentJobs(1);
  for (int i = 0; i < 4; ++i) supervisor.startJob(job(i, 5ms));
  supervisor.shutdown();
  supervisor.startJob(job(9));  // ignored: never handed to the consumer
  int handed = 0;
  // All four started jobs are expected, performed or cancelled, and a null must end the loop.
  while (WBJobRef next = supervisor.nextJob()) {
    EXPECT_TRUE(next->isFinished());
    EXPECT_NE(static_cast<TestJob&>(*next).id, 9);
    ++handed;
  }
  EXPECT_EQ(handed, 4);
}

}  // namespace
}  // namespace kavrell
