/*
 * Callers change the shared queue and tallies under one mutex, and a single background task
 * empties them. Offering puts nodes at the front of the waiting deque; the task pops one, reads it
 * with the mutex released, then books it as read ahead. Entering or leaving a folder takes
 * bookings off again, which makes room and may start the task anew. Closing ends the loop and
 * waits for the task.
 */
#include "processing/CaptureHistoryReadAhead.h"

#include <algorithm>

#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

CaptureHistoryReadAhead::CaptureHistoryReadAhead() : queue_(DispatchQueue::serial("capture.history")) {}

CaptureHistoryReadAhead::~CaptureHistoryReadAhead() { close(); }

void CaptureHistoryReadAhead::offer(const LayerContainerNode* folder,
                                    const std::vector<LayerContainerNodeRef>& subfolders) {
  std::lock_guard hold(lock_);
  if (closed_ || subfolders.empty()) return;
  // Pushing to the front in reverse keeps the given order: with b waiting, offering a1, a2 gives
  // a1, a2, b.
  for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
    if (*it) waiting_.push_front(Waiting{*it, it->get(), folder});
  }
  startLocked();
}

void CaptureHistoryReadAhead::enter(const LayerContainerNode* node) {
  std::unique_lock hold(lock_);
  // After this wait a finished read is already booked in ahead_, because drain() clears reading_
  // and books the node under one hold of the lock.
  readDone_.wait(hold, [&] { return reading_ != node; });
  if (auto found = ahead_.find(node); found != ahead_.end()) {
    dropAheadLocked(found);
    startLocked();
  } else if (!closed_) {
    entered_.insert(node);
  }
}

void CaptureHistoryReadAhead::leave(const LayerContainerNode* folder) {
  std::lock_guard hold(lock_);
  // What waits of this folder's subfolders sits in front: everything offered after it
  // came from folders below it, which were left before it.
  while (!waiting_.empty() && waiting_.front().folder == folder) {
    // The mark goes with its waiting entry; left behind, it would make drain() skip a later offer
    // with the same key.
    entered_.erase(waiting_.front().key);
    waiting_.pop_front();
  }
  for (auto it = ahead_.begin(); it != ahead_.end();) {
    auto next = std::next(it);
    if (it->second.folder == folder) dropAheadLocked(it);
    it = next;
  }
  startLocked();
}

CaptureHistoryReadAhead::Released CaptureHistoryReadAhead::heldBy(LayerContainerNode& folder) {
  Released held;
  if (LayerDetailsRef details = folder.details()) {
    held.push_back(details);
    for (const auto& source : details->sourceNodes()) {
      if (LayerDetailsRef own = source ? source->details() : nullptr) held.push_back(std::move(own));
    }
  }
  for (auto& node : folder.subnodes()->unorderedNodes()) held.push_back(std::move(node));
  return held;
}

void CaptureHistoryReadAhead::release(Released released) {
  std::lock_guard hold(lock_);
  if (closed_ || released.empty()) return;  // dropped here, after the lock
  released_.push_back(std::move(released));
  startLocked();
}

void CaptureHistoryReadAhead::close() {
  std::vector<Released> released;
  std::unique_lock hold(lock_);
  closed_ = true;
  waiting_.clear();
  entered_.clear();
  ahead_.clear();
  entriesAhead_ = 0;
  // draining_ is set when the task is queued, so this also waits for a task that has not begun and
  // still uses this object.
  readDone_.wait(hold, [&] { return !draining_; });
  released.swap(released_);
  hold.unlock();
}

size_t CaptureHistoryReadAhead::entriesAhead() const {
  std::lock_guard hold(lock_);
  return entriesAhead_;
}

size_t CaptureHistoryReadAhead::foldersAhead() const {
  std::lock_guard hold(lock_);
  return ahead_.size();
}

bool CaptureHistoryReadAhead::hasRoomLocked() const {
  // Checked before a read whose size is unknown, so the last one may overshoot: at 32767 entries
  // another folder of any size is still read.
  return entriesAhead_ < kMostEntriesAhead && ahead_.size() < kMostFoldersAhead;
}

bool CaptureHistoryReadAhead::hasWorkLocked() const {
  return released_.size() >= kFoldersReleasedTogether || (!waiting_.empty() && hasRoomLocked());
}

void CaptureHistoryReadAhead::startLocked() {
  if (draining_ || closed_ || !hasWorkLocked()) return;
  draining_ = true;
  queue_.async([this] { drain(); });
}

void CaptureHistoryReadAhead::dropAheadLocked(std::unordered_map<const LayerContainerNode*, Ahead>::iterator found) {
  // The min keeps the unsigned total from wrapping below zero.
  entriesAhead_ -= std::min(entriesAhead_, found->second.entries);
  ahead_.erase(found);
}

void CaptureHistoryReadAhead::drain() {
  std::unique_lock hold(lock_);
  while (!closed_ && (!released_.empty() || hasWorkLocked())) {
    if (!released_.empty()) {
      std::vector<Released> released;
      // Swapped out so that the destructors run without the lock and callers are not held up.
      released.swap(released_);
      hold.unlock();
      released.clear();
      hold.lock();
      continue;
    }
    Waiting next = waiting_.front();
    waiting_.pop_front();
    if (entered_.erase(next.key) != 0) continue;
    LayerContainerNodeRef node = next.node.lock();
    if (!node) continue;
    // Set before unlocking, so enter() sees either the waiting entry or the read in progress.
    reading_ = next.key;
    hold.unlock();
    size_t entries = 0;
    try {
      entries = readNode(*node);
    } catch (...) {
      // The capture reads the node itself and reports what fails there.
      entries = 0;
    }
    node.reset();
    hold.lock();
    reading_ = nullptr;
    if (!closed_) {
      // An empty or failed read counts as one entry: folders of 0, 0 and 5 files add 7.
      ahead_[next.key] = Ahead{next.folder, std::max<size_t>(entries, 1)};
      entriesAhead_ += std::max<size_t>(entries, 1);
    }
    readDone_.notify_all();
  }
  draining_ = false;
  readDone_.notify_all();
}

size_t CaptureHistoryReadAhead::readNode(LayerContainerNode& node) {
  LayerDetailsRef details = node.resolvedDetails();
  if (!details) return 0;
  LayerSubnodeListRef files = details->fileList();
  if (!files) return 0;
  // A look-up by name builds the list's name view, which the capture's look-ups use.
  files->nodeMatchingName(std::string());
  return files->count();
}

}  // namespace kavrell
