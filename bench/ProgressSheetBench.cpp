// A progress sheet against a sheetless manager on the same stream: 1,000 progress
// dictionaries a second, as a busy capture reports them, delivered to the manager on the
// main queue the way a command's listener connection delivers them, with the main queue
// served by the Qt event loop. The cost compared is the main thread's processor time
// over the stream (the stream's wall time is fixed by its rate); the goal is at most 2
// times the sheetless manager's, with the main queue's backlog of progress blocks never
// reaching 100. The program prints the ratio and the largest backlog of each.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/RatioReporter.h"
#include "desktop/shell/model/FileProgressManager.h"
#include "desktop/shell/views/MainQueueBinding.h"
#include "desktop/shell/views/ProgressSheetDialog.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

constexpr int kDictionaries = 1000;
constexpr auto kInterval = std::chrono::microseconds(1000);

std::map<std::string, int64_t>& largestBacklogs() {
  static std::map<std::string, int64_t> backlogs;
  return backlogs;
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

PlistDictionary dictionary(int i) {
  return {{"task", "Capturing items"}, {"alt", true}, {"verb", "Capturing"},
          {"item", "file-" + std::to_string(i) + ".txt"}, {"items", i}, {"bytes", int64_t(i) * 4096},
          {"dup", i % 100}, {"rate", int64_t(i) * 1024}, {"time", i / 100}, {"max", kDictionaries},
          {"value", i}};
}

// Feeds the stream from a thread of its own at the rate, as the command's monitor does,
// and serves the main queue through the Qt loop until the last dictionary was handled.
// Answers the main thread's processor seconds and notes the largest backlog.
double runStream(const std::shared_ptr<ProgressManager>& manager, QEventLoop& loop, int64_t& largestBacklog) {
  std::atomic<int64_t> handled{0};
  std::atomic<int64_t> backlog{0};
  const double start = threadSeconds();
  std::thread feeder([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= kDictionaries; ++i) {
      next += kInterval;
      std::this_thread::sleep_until(next);
      const int64_t pending = i - 1 - handled.load();
      backlog.store(std::max(backlog.load(), pending));
      DispatchQueue::main().async([manager, &handled, &loop, i] {
        manager->commandProgressDidUpdate(dictionary(i));
        if (handled.fetch_add(1) + 1 == kDictionaries) loop.quit();
      });
    }
  });
  loop.exec();
  feeder.join();
  largestBacklog = std::max(largestBacklog, backlog.load());
  return threadSeconds() - start;
}

void BM_SheetlessManager(benchmark::State& state) {
  QEventLoop loop;
  int64_t& backlog = largestBacklogs()["BM_SheetlessManager"];
  for (auto _ : state) {
    auto manager = std::make_shared<FileProgressManager>();
    state.SetIterationTime(runStream(manager, loop, backlog));
  }
}
BENCHMARK(BM_SheetlessManager)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ProgressSheet(benchmark::State& state) {
  QEventLoop loop;
  QMainWindow window;
  window.resize(640, 400);
  window.show();
  int64_t& backlog = largestBacklogs()["BM_ProgressSheet"];
  for (auto _ : state) {
    auto manager = std::make_shared<FileProgressManager>();
    ExclusiveProgressManager::Hooks hooks;
    DialogProgressSheet::attach(hooks, manager, "FileProgress", &window);
    manager->setHooks(hooks);
    manager->beginProgress();
    QApplication::processEvents();
    state.SetIterationTime(runStream(manager, loop, backlog));
    manager->endSheetWithAction(0);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_ProgressSheet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  kavrell::MainQueueBinding binding;
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double sheetless = reporter.times["BM_SheetlessManager"];
  const double sheet = reporter.times["BM_ProgressSheet"];
  if (sheetless > 0 && sheet > 0)
    std::printf("sheet / sheetless main-thread time: %.2f (goal at most 2)\n", sheet / sheetless);
  for (const auto& [name, backlog] : kavrell::largestBacklogs())
    std::printf("%s largest main-queue backlog: %lld blocks (goal under 100)\n", name.c_str(), (long long)backlog);
  benchmark::Shutdown();
  return 0;
}
