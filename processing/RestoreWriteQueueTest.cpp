// The write queue's folders that finish after the walk has left them: they finish in the
// order they were handed in, each only once its jobs have ended; no more than the limit
// wait; a job's failure is raised when its folder finishes and leaves the folder's last
// step out; a way out that raises already drops what waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "processing/RestoreWriteQueue.h"

namespace kavrell {
namespace {

// Holds the jobs that pass it until the test opens it (a minute at most).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Hands in a folder of one job (held at `gate` when given) whose last step records
// `index` in `finished` and checks that the job had ended.
void handIn(RestoreWriteQueue& queue, int index, std::vector<int>& finished, Gate* gate = nullptr) {
  auto batch = queue.makeBatch();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  queue.submit(batch, [gate, ended]() -> RestoreWriteQueue::Completion {
    if (gate) gate->pass();
    *ended = true;
    return nullptr;
  });
  queue.finishLater(batch, [&finished, index, ended] {
    EXPECT_TRUE(*ended) << "folder " << index << " finished before its job ended";
    finished.push_back(index);
  });
}

TEST(RestoreWriteQueue, FoldersFinishInTheOrderHandedInEachAfterItsJobs) {
  RestoreWriteQueue queue(2);
  Gate gate;
  std::vector<int> finished;
  handIn(queue, 0, finished, &gate);
  for (int i = 1; i < 6; ++i) handIn(queue, i, finished);
  queue.finishReadyFolders();
  EXPECT_TRUE(finished.empty()) << "none goes before the oldest, whose job is held";
  EXPECT_EQ(queue.foldersWaiting(), 6u);
  gate.open();
  queue.finishAllFolders();
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(queue.foldersWaiting(), 0u);
}

TEST(RestoreWriteQueue, OneFolderMoreThanTheLimitWaitsForTheOldest) {
  RestoreWriteQueue queue(2);
  Gate gate;
  std::vector<int> finished;
  handIn(queue, 0, finished, &gate);
  for (size_t i = 1; i < RestoreWriteQueue::kFoldersWaiting; ++i) queue.finishLater(queue.makeBatch(), nullptr);
  EXPECT_EQ(queue.foldersWaiting(), RestoreWriteQueue::kFoldersWaiting);
  EXPECT_TRUE(finished.empty());
  std::thread opener([&gate] { gate.open(); });
  queue.finishLater(queue.makeBatch(), nullptr);
  opener.join();
  EXPECT_EQ(finished, std::vector<int>{0});
  EXPECT_LE(queue.foldersWaiting(), RestoreWriteQueue::kFoldersWaiting);
  queue.finishAllFolders();
}

TEST(RestoreWriteQueue, AFailedJobIsRaisedWhenItsFolderFinishesAndItsLastStepIsLeftOut) {
  RestoreWriteQueue queue(2);
  Gate gate;
  std::vector<int> finished;
  handIn(queue, 0, finished);
  auto failing = queue.makeBatch();
  queue.submit(failing, [&gate]() -> RestoreWriteQueue::Completion {
    gate.pass();
    throw KLException(KLException::DiskFull, "disk full");
  });
  queue.finishLater(failing, [&finished] { finished.push_back(1); });
  handIn(queue, 2, finished);
  gate.open();
  const KLException failure = testing::raised([&] { queue.finishAllFolders(); });
  EXPECT_EQ(failure.name(), KLException::DiskFull);
  EXPECT_EQ(finished, std::vector<int>{0});
  EXPECT_EQ(queue.foldersWaiting(), 1u);
  // The restore ends with that failure: what still waits is dropped, its job awaited.
  queue.dropWaitingFolders();
  EXPECT_EQ(queue.foldersWaiting(), 0u);
  EXPECT_EQ(finished, std::vector<int>{0});
}

}  // namespace
}  // namespace kavrell
