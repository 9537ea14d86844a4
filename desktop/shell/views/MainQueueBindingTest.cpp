#include "desktop/shell/views/MainQueueBinding.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Runs the event loop until quit() or a generous limit (a hang fails instead of blocking).
class LoopRunner {
 public:
  bool run() {
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&limit, &QTimer::timeout, &loop_, [&] {
      timedOut = true;
      loop_.quit();
    });
    limit.start(30000);
    loop_.exec();
    return !timedOut;
  }
  void quit() { loop_.quit(); }

 private:
  QEventLoop loop_;
};

TEST(MainQueueBindingTest, BlocksFromManyThreadsKeepEachThreadsOrderOnTheGuiThread) {
  MainQueueBinding binding;
  LoopRunner loop;
  constexpr int kThreads = 8, kBlocks = 5000;
  std::map<int, std::vector<int>> seen;  // touched by main-queue blocks only
  std::atomic<bool> offMainThread{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        DispatchQueue::main().async([&, t, i] {
          if (!isMainThread()) offMainThread = true;
          seen[t].push_back(i);
        });
      }
    });
  }
  std::thread closer([&] {
    for (auto& thread : threads) thread.join();
    DispatchQueue::main().async([&] { loop.quit(); });
  });
  ASSERT_TRUE(loop.run());
  closer.join();
  EXPECT_FALSE(offMainThread.load());
  ASSERT_EQ(seen.size(), size_t(kThreads));
  for (const auto& [thread, order] : seen) {
    ASSERT_EQ(order.size(), size_t(kBlocks)) << "thread " << thread;
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(order[size_t(i)], i) << "thread " << thread;
  }
}

TEST(MainQueueBindingTest, SelfReaddingBlockLetsAPendingZeroTimerFire) {
  MainQueueBinding binding;
  LoopRunner loop;
  bool timerFired = false;
  long rounds = 0;
  std::function<void()> spin = [&] {
    // The timer is started while the queue is busy: a binding that drained until the
    // queue is empty would never return to the loop to fire it.
    if (++rounds == 1) QTimer::singleShot(0, [&] { timerFired = true; });
    if (timerFired) {
      loop.quit();
      return;
    }
    DispatchQueue::main().async(spin);
  };
  DispatchQueue::main().async(spin);
  ASSERT_TRUE(loop.run());
  EXPECT_TRUE(timerFired);
  EXPECT_GT(rounds, 1);
}

TEST(MainQueueBindingTest, BlockPostedDuringAMessageBoxRunsInsideIt) {
  MainQueueBinding binding;
  QMessageBox box(QMessageBox::Information, QStringLiteral("Binding"), QStringLiteral("Waiting for a block"));
  bool ranInsideBox = false;
  // Once the box's own loop runs, another thread adds a block that closes the box.
  QTimer::singleShot(0, &box, [&] {
    std::thread([&] {
      DispatchQueue::main().async([&] {
        ranInsideBox = box.isVisible();
        box.done(QMessageBox::Ok);
      });
    }).join();
  });
  QTimer::singleShot(30000, &box, [&] { box.done(QMessageBox::Cancel); });  // a hang fails
  box.exec();
  EXPECT_TRUE(ranInsideBox);
}

TEST(MainQueueBindingTest, IdleHandlersRunWhenTheLoopIsAboutToWait) {
  MainQueueBinding binding;
  LoopRunner loop;
  int calls = 0;
  MainIdleHandlerId id = addMainIdleHandler([&] {
    if (++calls == 1) DispatchQueue::main().async([&] { loop.quit(); });
  });
  ASSERT_TRUE(loop.run());
  removeMainIdleHandler(id);
  EXPECT_GE(calls, 1);
}

}  // namespace
}  // namespace kavrell
