// The dispatch helpers (blocks on the main queue or another queue with defined
// exception behaviour), DispatchElastic (at most `limit` blocks in flight on a queue,
// the rest held back, oldest or newest first) and DispatchOrderedBatch (producers in
// parallel, consumers one at a time in item order).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Dispatch.h"

namespace kavrell {

// ---- Helpers ----

// The main queue.
DispatchQueue MainSequentialQueue();
// Whether the calling code runs on the main queue.
bool IsMainQueue();
// Runs the block; an exception it raises is logged at "#debug#" and raised again.
void PerformBlockCatch(const DispatchBlock& block);
// PerformBlockCatch of the block, later, on the queue. An exception continues on the
// queue that ran it (the dispatch layer's uncaught-exception handler receives it).
void DispatchOnQueue(const DispatchQueue& queue, DispatchBlock block);
void DispatchOnMain(DispatchBlock block);
void DispatchOnDefault(DispatchBlock block);
// PerformBlockCatch of the block on the queue, waiting; its exception is raised in
// the caller after the queue has finished the block.
void ExecuteOnQueue(const DispatchQueue& queue, const DispatchBlock& block);
// On the main queue inline, elsewhere ExecuteOnQueue on the main queue.
void ExecuteOnMain(const DispatchBlock& block);
// On the main queue inline, elsewhere DispatchOnQueue on the main queue (no wait).
void CompelOnMain(DispatchBlock block);
// Waits until n holders have given the semaphore back, and leaves it as it was.
void ExhaustSemaphore(const DispatchSemaphore& semaphore, long n);
// On the main thread: keeps the object until a later main-queue step hands the kept
// objects to the background queue, so their final release happens off the main
// thread. Elsewhere, or with null, nothing.
void DisposeOffMain(std::shared_ptr<void> object);

// ---- DispatchElastic ----

// Keeps at most `limit` blocks of its own in flight on its queue and holds the rest;
// waiting blocks start oldest first when ordered, newest first otherwise. A block's
// exception continues on the queue after its slot has been handed on.
// Any thread may dispatch. Blocks hold the dispatcher's state, so destroying the
// DispatchElastic while blocks wait does not drop them: they still run.
class DispatchElastic {
 public:
  // On the default-priority global queue.
  DispatchElastic();
  explicit DispatchElastic(DispatchQueue queue);
  ~DispatchElastic();
  DispatchElastic(const DispatchElastic&) = delete;
  DispatchElastic& operator=(const DispatchElastic&) = delete;

  void dispatch(DispatchBlock block);
  // Waits until the blocks dispatched before it have finished (on a serial or private
  // concurrent queue; on a global queue, until they have all started).
  void join();
  DispatchQueue queue() const;
  uint64_t limit() const;
  void setLimit(uint64_t limit);
  bool ordered() const;
  void setOrdered(bool ordered);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The runner's type-erased core: produce(i) computes item i's result and answers
// whether there is one (false: nil); consume(i) is called for items with a result.
void DispatchOrderedBatchIndexed(size_t count, std::function<bool(size_t)> produce,
                                 std::function<void(size_t)> consume);

// Calls producer(item, index) for every item concurrently and consumer(item, result,
// index) one at a time in item order, for each result that is not empty (a null
// pointer, an empty optional). The first exception of any producer or consumer stops
// the producers that have not yet started (their consumers are skipped) and is raised
// here once every consumer is done.
template <class Item, class Producer, class Consumer>
void DispatchOrderedBatch(const std::vector<Item>& items, Producer producer, Consumer consumer) {
  using Result = std::decay_t<decltype(producer(items.front(), size_t(0)))>;
  std::vector<std::optional<Result>> results(items.size());
  DispatchOrderedBatchIndexed(
      items.size(),
      [&](size_t i) {
        Result result = producer(items[i], i);
        if (!result) return false;
        results[i].emplace(std::move(result));
        return true;
      },
      [&](size_t i) {
        consumer(items[i], *results[i], i);
        results[i].reset();
      });
}

}  // namespace kavrell
