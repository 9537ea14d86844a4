/*
 * Runs blocks on dispatch queues with fixed rules for exceptions, for how many are in flight and
 * for the order in which they start. The elastic dispatcher counts the slots in use and keeps the
 * waiting blocks under one lock; a block that ends passes its slot to a waiting one. The ordered
 * batch builds on two such dispatchers, one for parallel producers and one for consumers on a
 * serial queue, and ties each pair together with a semaphore.
 */
#include "foundation/DispatchElastic.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "foundation/AtomicSetOnce.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"

namespace kavrell {

namespace {

// Answers at least 1: with a limit of 0 the dispatcher would hold back each block, and none would
// ever end to start the next.
uint64_t activeProcessorCount() {
  int count = Process::cpuCount();
  return count > 0 ? uint64_t(count) : 1;
}

}  // namespace

// ---- Helpers ----

DispatchQueue MainSequentialQueue() { return DispatchQueue::main(); }

bool IsMainQueue() { return DispatchQueue::main().isCurrent(); }

void PerformBlockCatch(const DispatchBlock& block) {
  try {
    block();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
    throw;
  } catch (...) {
    Logr::log(kLogDebug, "block raised a non-standard exception");
    throw;
  }
}

void DispatchOnQueue(const DispatchQueue& queue, DispatchBlock block) {
  queue.async([block = std::move(block)] { PerformBlockCatch(block); });
}

void DispatchOnMain(DispatchBlock block) { DispatchOnQueue(MainSequentialQueue(), std::move(block)); }

void DispatchOnDefault(DispatchBlock block) {
  DispatchOnQueue(DispatchQueue::global(DispatchPriority::Default), std::move(block));
}

// Capturing by reference works because sync returns only after the block is done; DispatchOnQueue
// has to move its block into the closure instead.
void ExecuteOnQueue(const DispatchQueue& queue, const DispatchBlock& block) {
  queue.sync([&block] { PerformBlockCatch(block); });
}

// The inline branch is needed: code on the main queue that waited for that same queue would wait
// for itself.
void ExecuteOnMain(const DispatchBlock& block) {
  if (IsMainQueue()) {
    PerformBlockCatch(block);
  } else {
    ExecuteOnQueue(MainSequentialQueue(), block);
  }
}

void CompelOnMain(DispatchBlock block) {
  if (IsMainQueue()) {
    PerformBlockCatch(block);
  } else {
    DispatchOnQueue(MainSequentialQueue(), std::move(block));
  }
}

// Takes all n units before returning one; giving each back at once would let the loop take the
// same free unit again while a holder is still out. n must not exceed the semaphore's full count,
// or the wait never ends.
void ExhaustSemaphore(const DispatchSemaphore& semaphore, long n) {
  if (n <= 0) return;
  for (long i = 0; i < n; ++i) semaphore.wait();
  for (long i = 0; i < n; ++i) semaphore.signal();
}

namespace {
std::mutex& disposalMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<std::shared_ptr<void>>& disposalList() {
  static auto* list = new std::vector<std::shared_ptr<void>>;
  return *list;
}
}  // namespace

void DisposeOffMain(std::shared_ptr<void> object) {
  if (!object || !isMainThread()) return;
  bool first;
  {
    std::lock_guard<std::mutex> guard(disposalMutex());
    first = disposalList().empty();
    disposalList().push_back(std::move(object));
  }
  // A list that was not empty already has a main-queue step on its way, and that step will take
  // this object too.
  if (!first) return;
  DispatchOnMain([] {
    auto taken = std::make_shared<std::vector<std::shared_ptr<void>>>();
    {
      std::lock_guard<std::mutex> guard(disposalMutex());
      taken->swap(disposalList());
    }
    // Clearing the vector here, not just dropping it, releases the objects on this queue even if
    // the main-queue step still holds its own reference to the vector.
    DispatchQueue::global(DispatchPriority::Background).async([taken] { taken->clear(); });
  });
}

// ---- DispatchElastic ----

struct DispatchElastic::State : std::enable_shared_from_this<DispatchElastic::State> {
  explicit State(DispatchQueue q) : queue(std::move(q)), limit(activeProcessorCount()) {}

  void dispatch(DispatchBlock block) {
    std::lock_guard<std::mutex> guard(lock);
    if (queueCount < int64_t(limit)) {
      ++queueCount;
      handToQueue(std::move(block));
    } else {
      overflowBlocks.push_back(std::move(block));
    }
  }

  // Callers hold lock, and executeBlock takes it again, so this relies on async returning without
  // running the block itself.
  void handToQueue(DispatchBlock block) {
    queue.async([self = shared_from_this(), block = std::move(block)] { self->executeBlock(block); });
  }

  // Runs the block, then hands its slot to the next waiting block (or gives it up).
  void executeBlock(const DispatchBlock& block) {
    std::exception_ptr failure;
    try {
      block();
    } catch (...) {
      // Kept until the slot has been passed on; otherwise a throwing block would take its slot
      // with it, and at limit 1 the waiting blocks would never start.
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      std::optional<DispatchBlock> next = takeNextWaiting();
      if (next) {
        // queueCount stays as it is, because the slot changes hands without becoming free.
        handToQueue(std::move(*next));
      } else {
        --queueCount;
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // The next waiting block: oldest first when ordered, newest first otherwise. Holds lock.
  std::optional<DispatchBlock> takeNextWaiting() {
    if (reverseOrderBlocks.empty() && !overflowBlocks.empty()) {
      if (!ordered) {
        DispatchBlock newest = std::move(overflowBlocks.back());
        overflowBlocks.pop_back();
        return newest;
      }
      // Reversing once makes each later removal a cheap pop from the back. With 2, 3, 4 waiting
      // the list becomes 4, 3, 2 and yields 2 first; a block 5 arriving meanwhile stays in
      // overflowBlocks until this list is empty.
      reverseOrderBlocks.assign(std::make_move_iterator(overflowBlocks.rbegin()),
                                std::make_move_iterator(overflowBlocks.rend()));
      overflowBlocks.clear();
    }
    if (reverseOrderBlocks.empty()) return std::nullopt;
    DispatchBlock oldest = std::move(reverseOrderBlocks.back());
    reverseOrderBlocks.pop_back();
    return oldest;
  }

  void join() {
    DispatchSemaphore done(0);
    DispatchQueue target = queue;
    // Run in its turn, this puts a barrier behind the blocks already on the queue. Calling join
    // from a block on the same serial queue would therefore wait for itself.
    DispatchBlock joinBlock = [target, done] { target.barrierAsync([done] { done.signal(); }); };
    {
      std::lock_guard<std::mutex> guard(lock);
      if (queueCount < int64_t(limit)) {
        joinBlock();
      } else if (ordered) {
        overflowBlocks.push_back(std::move(joinBlock));
      } else {
        // Newest first takes from the back, so the front is the place reached last.
        overflowBlocks.insert(overflowBlocks.begin(), std::move(joinBlock));
      }
    }
    done.wait();
  }

  mutable std::mutex lock;
  // Slots in use: blocks handed to the queue, started or not, but not those still waiting here.
  // Guarded by lock.
  int64_t queueCount = 0;
  std::vector<DispatchBlock> overflowBlocks;
  std::vector<DispatchBlock> reverseOrderBlocks;
  bool ordered = false;
  const DispatchQueue queue;
  uint64_t limit;
};

DispatchElastic::DispatchElastic() : DispatchElastic(DispatchQueue::global(DispatchPriority::Default)) {}

DispatchElastic::DispatchElastic(DispatchQueue queue) : state_(std::make_shared<State>(std::move(queue))) {}

DispatchElastic::~DispatchElastic() = default;

void DispatchElastic::dispatch(DispatchBlock block) { state_->dispatch(std::move(block)); }

void DispatchElastic::join() { state_->join(); }

DispatchQueue DispatchElastic::queue() const { return state_->queue; }

uint64_t DispatchElastic::limit() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->limit;
}

void DispatchElastic::setLimit(uint64_t limit) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->limit = limit;
}

bool DispatchElastic::ordered() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->ordered;
}

void DispatchElastic::setOrdered(bool ordered) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->ordered = ordered;
}

// ---- DispatchOrderedBatch ----

namespace {

using FailureSlot = std::atomic<std::shared_ptr<const std::exception_ptr>>;

// Call only from a catch handler, where current_exception has something to return. The first
// failure stored stays.
void recordFailure(FailureSlot& slot) {
  AtomicSetOnce(slot, std::make_shared<const std::exception_ptr>(std::current_exception()));
}

}  // namespace

void DispatchOrderedBatchIndexed(size_t count, std::function<bool(size_t)> produce,
                                 std::function<void(size_t)> consume) {
  struct Batch {
    std::function<bool(size_t)> produce;
    std::function<void(size_t)> consume;
    FailureSlot failure;
    // Chars, not bools: a packed vector<bool> would make producers of neighbouring items write to
    // the same byte.
    std::vector<char> produced;  // one slot per item, written by its producer only
  };
  auto batch = std::make_shared<Batch>();
  batch->produce = std::move(produce);
  batch->consume = std::move(consume);
  batch->produced.assign(count, 0);

  DispatchElastic producers;
  // Oldest first, since the consumers wait for the earliest items.
  producers.setOrdered(true);
  producers.setLimit(activeProcessorCount());
  DispatchElastic consumers(DispatchQueue::serial("ordered.batch"));
  consumers.setOrdered(true);
  consumers.setLimit(2);

  for (size_t i = 0; i < count; ++i) {
    DispatchSemaphore ready(0);
    producers.dispatch([batch, ready, i] {
      if (!batch->failure.load()) {
        try {
          batch->produced[i] = batch->produce(i) ? 1 : 0;
        } catch (...) {
          recordFailure(batch->failure);
        }
      }
      // Reached on each path, after a skip or an exception too; without it the serial consumer
      // queue would wait forever.
      ready.signal();
    });
    consumers.dispatch([batch, ready, i] {
      ready.wait();
      if (!batch->produced[i]) return;
      try {
        batch->consume(i);
      } catch (...) {
        recordFailure(batch->failure);
      }
    });
  }
  // Joining the consumers is enough: each has waited for its producer's signal, so no producer
  // still uses the caller's functions. With count 0 this returns at once.
  consumers.join();
  if (auto failure = batch->failure.load()) std::rethrow_exception(*failure);
}

}  // namespace kavrell
