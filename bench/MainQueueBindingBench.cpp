// The main queue through the Qt event loop's binding against the same blocks drained
// by hand: 100,000 empty blocks each. The binding's batches (64 blocks or 10 ms per
// posted event) should cost at most three times the bare drain; the program prints
// the ratio of the two, and the floor under it: the Qt loop's own cost of as many
// posted events as the batches take.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>
#include <map>
#include <string>

#include "bench/RatioReporter.h"
#include "desktop/shell/views/MainQueueBinding.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

constexpr int64_t kBlocks = 100000;

void BM_DrainMainQueue(benchmark::State& state) {
  const int64_t blocks = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < blocks; ++i) DispatchQueue::main().async([] {});
    benchmark::DoNotOptimize(drainMainQueue());
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_DrainMainQueue)->Arg(kBlocks)->Unit(benchmark::kMillisecond);

void BM_MainQueueBinding(benchmark::State& state) {
  const int64_t blocks = state.range(0);
  MainQueueBinding binding;
  QEventLoop loop;
  for (auto _ : state) {
    for (int64_t i = 0; i < blocks - 1; ++i) DispatchQueue::main().async([] {});
    DispatchQueue::main().async([&loop] { loop.quit(); });
    loop.exec();
  }
  state.SetItemsProcessed(state.iterations() * blocks);
}
BENCHMARK(BM_MainQueueBinding)->Arg(kBlocks)->Unit(benchmark::kMillisecond);

// The floor under the binding: the Qt loop alone, delivering as many posted events one
// after another as the binding's batches need for the same blocks, each handler posting
// the next (an event-loop wake-up, a poll and a read per event).
class ChainedEvents : public QObject {
 public:
  ChainedEvents(int64_t count, QEventLoop& loop) : left_(count), loop_(loop) {}
  bool event(QEvent* event) override {
    if (event->type() != QEvent::User) return QObject::event(event);
    if (--left_ > 0) {
      QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    } else {
      loop_.quit();
    }
    return true;
  }

 private:
  int64_t left_;
  QEventLoop& loop_;
};

void BM_PostedEventFloor(benchmark::State& state) {
  const int64_t events = (state.range(0) + MainQueueBinding::kBatchBlocks - 1) / MainQueueBinding::kBatchBlocks;
  QEventLoop loop;
  for (auto _ : state) {
    ChainedEvents chain(events, loop);
    QCoreApplication::postEvent(&chain, new QEvent(QEvent::User));
    loop.exec();
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_PostedEventFloor)->Arg(kBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double drain = reporter.times["BM_DrainMainQueue"];
  double bound = reporter.times["BM_MainQueueBinding"];
  double floor = reporter.times["BM_PostedEventFloor"];
  if (drain > 0 && bound > 0) std::printf("binding / drain: %.2f (goal at most 3)\n", bound / drain);
  if (drain > 0 && floor > 0) {
    std::printf("(drain + the Qt loop's own cost of the same batches) / drain: %.2f\n", (drain + floor) / drain);
  }
  benchmark::Shutdown();
  return 0;
}
