// BlockingFIFO: a first-in first-out hand-over between threads. Poppers wait while
// the queue is marked empty, pushers while it is marked full; kill() releases every
// waiter for good (pops of an empty killed queue answer "none" at once).
//
// Marks, with hysteresis: the push that finds `fullLimit` (capacity + overflow) or
// more objects queued still adds its own and marks the queue full; it stays full
// until pops have left fewer than `limit` (the capacity) objects, and every push
// meanwhile waits, also one that finds fewer than `fullLimit` queued. A queue is
// marked empty by the pop that empties it and unmarked by the next push.
//
// T is held by value; a default-constructed T is the "none" a pop answers when
// nothing came (use std::shared_ptr, whose null is none, and never push a null).
// removeObject compares with ==, which for shared_ptr is identity.
//
// Every member may be called from any thread. One mutex guards the state; waiters
// sleep on two condition variables, so no lock is ever held while waiting on another.
// The queue must outlive the threads that use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace kavrell {

template <class T>
class BlockingFIFO {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

  explicit BlockingFIFO(uint64_t capacity = kUnbounded, uint64_t overflow = 0)
      : limit_(capacity), fullLimit_(saturatingAdd(capacity, overflow)) {}
  BlockingFIFO(const BlockingFIFO&) = delete;
  BlockingFIFO& operator=(const BlockingFIFO&) = delete;

  void push(T object) {
    std::unique_lock<std::mutex> guard(mutex_);
    // A push that arrives while the queue is marked full waits like the others, or the
    // hysteresis would only hold back pushers that came before the pops.
    if (queue_.size() < fullLimit_ && !isEmpty_ && !isFull_) {
      queue_.push_back(std::move(object));
      return;
    }
    notFull_.wait(guard, [this] { return !isFull_; });
    queue_.push_back(std::move(object));
    pushWrapup();
  }

  // Nothing happens for an empty array.
  void pushArray(std::vector<T> objects) {
    if (objects.empty()) return;
    std::unique_lock<std::mutex> guard(mutex_);
    notFull_.wait(guard, [this] { return !isFull_; });
    for (T& object : objects) queue_.push_back(std::move(object));
    pushWrapup();
  }

  // Waits for an object; none only once killed and empty.
  T pop() {
    std::unique_lock<std::mutex> guard(mutex_);
    if (queue_.size() >= 2 && !(isFull_ && queue_.size() <= limit_)) return takeFirst();
    notEmpty_.wait(guard, [this] { return !isEmpty_; });
    T object = queue_.empty() ? T() : takeFirst();
    popWrapup();
    return object;
  }

  // None when nothing came before the deadline.
  T popBeforeDate(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!waitNotEmpty(guard, deadline)) return T();
    T object = queue_.empty() ? T() : takeFirst();
    popWrapup();
    return object;
  }

  // Waits for the first object, then takes up to n from the front.
  std::vector<T> popUpTo(size_t n) {
    std::unique_lock<std::mutex> guard(mutex_);
    notEmpty_.wait(guard, [this] { return !isEmpty_; });
    std::vector<T> taken;
    while (taken.size() < n && !queue_.empty()) taken.push_back(takeFirst());
    popWrapup();
    return taken;
  }

  // Removes the first element equal to the object; whether there was one.
  bool removeObject(const T& object) {
    std::lock_guard<std::mutex> guard(mutex_);
    bool found = false;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == object) {
        queue_.erase(it);
        found = true;
        break;
      }
    }
    popWrapup();
    return found;
  }

  bool hasObjects() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !queue_.empty();
  }

  // Waits until the queue is not marked empty or the deadline passes.
  bool hasObjectsBeforeDate(Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(mutex_);
    waitNotEmpty(guard, deadline);
    return !queue_.empty();
  }

  uint64_t count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
  }
  uint64_t limit() const { return limit_; }
  uint64_t overflow() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fullLimit_ - limit_;
  }
  void setOverflow(uint64_t overflow) {
    std::lock_guard<std::mutex> guard(mutex_);
    fullLimit_ = saturatingAdd(limit_, overflow);
  }
  bool isAlive() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !killed_;
  }

  void kill() {
    std::lock_guard<std::mutex> guard(mutex_);
    killed_ = true;
    isEmpty_ = false;
    isFull_ = false;
    notEmpty_.notify_all();
    notFull_.notify_all();
    emptied_.notify_all();
  }

  // Returns once the queue holds nothing or has been killed.
  void waitUntilEmpty() {
    std::unique_lock<std::mutex> guard(mutex_);
    while (!queue_.empty() && !killed_) emptied_.wait_for(guard, std::chrono::seconds(1));
  }

  void waitUntilNotFull() {
    std::unique_lock<std::mutex> guard(mutex_);
    notFull_.wait(guard, [this] { return !isFull_; });
  }

  // When the queue is marked full, waits until it is empty; otherwise returns at once.
  void waitUntilCaughtUp() {
    bool full;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      full = isFull_;
    }
    if (full) waitUntilEmpty();
  }

 private:
  static uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }

  T takeFirst() {
    T object = std::move(queue_.front());
    queue_.pop_front();
    return object;
  }

  bool waitNotEmpty(std::unique_lock<std::mutex>& guard, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
      notEmpty_.wait(guard, [this] { return !isEmpty_; });
      return true;
    }
    return notEmpty_.wait_until(guard, deadline, [this] { return !isEmpty_; });
  }

  // After a slow push: set the full mark, clear the empty one.
  void pushWrapup() {
    isFull_ = queue_.size() >= fullLimit_ && !killed_;
    if (isEmpty_) {
      isEmpty_ = false;
      notEmpty_.notify_all();
    }
  }

  // After a slow pop or a removal: set the empty mark, clear the full one.
  void popWrapup() {
    isEmpty_ = queue_.empty() && !killed_;
    if (isFull_ && queue_.size() < limit_) {
      isFull_ = false;
      notFull_.notify_all();
    }
    if (queue_.empty()) emptied_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable emptied_;
  std::deque<T> queue_;
  const uint64_t limit_;
  uint64_t fullLimit_;
  bool killed_ = false;
  bool isEmpty_ = true;
  bool isFull_ = false;
};

}  // namespace kavrell
