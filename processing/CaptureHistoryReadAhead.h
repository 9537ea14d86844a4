// CaptureHistoryReadAhead: resolves the earlier layers' nodes of the folders the capture
// is about to enter, on a thread of its own, so that reading their records (the folder's
// record, its file records, its subfolders' records) overlaps the capture's work on the
// folder before them instead of stalling it at each folder.
//
// The capture offers, on entering a folder, that folder's subfolder nodes in the order it
// will enter them; later offers go first, so the read-ahead follows the depth-first walk.
// What is read ahead is bounded (kMostEntriesAhead file entries, kMostFoldersAhead
// folders): the capture drops a folder's records once it is done with it, and a read-ahead
// far ahead would hold them all. A node the capture entered is never read by the
// read-ahead afterwards (the capture drops a node's records when it leaves it, and a late
// read would bring them back); entering a node being read waits for that read.
//
// The records the capture is done with are freed on the read-ahead's thread too: that
// thread read most of them, and freeing them on the capture's thread would have it
// contend for the other thread's allocator.
//
// A read that fails is dropped: the capture reads the node again itself and meets (and
// reports) the failure there.
//
// Threads: offer, enter, leave and close come from the capture's thread; the reads run on
// the serial queue "capture.history". One lock inside.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/layer/LayerContainerNode.h"
#include "platform/Dispatch.h"

namespace kavrell {

class CaptureHistoryReadAhead : public std::enable_shared_from_this<CaptureHistoryReadAhead> {
 public:
  static constexpr size_t kMostEntriesAhead = 32768;
  static constexpr size_t kMostFoldersAhead = 256;
  // Released folders wait for a read, or for this many more, before the thread is woken
  // for them alone.
  static constexpr size_t kFoldersReleasedTogether = 16;

  CaptureHistoryReadAhead();
  ~CaptureHistoryReadAhead();
  CaptureHistoryReadAhead(const CaptureHistoryReadAhead&) = delete;
  CaptureHistoryReadAhead& operator=(const CaptureHistoryReadAhead&) = delete;

  // The capture entered `folder` and will enter `subfolders` (its earlier nodes) in this
  // order before anything offered earlier.
  void offer(const LayerContainerNode* folder, const std::vector<LayerContainerNodeRef>& subfolders);
  // The capture enters `node`: returns once no read of it runs, and none starts later.
  void enter(const LayerContainerNode* node);
  // The capture is done with `folder`: what waits of its subfolders is dropped.
  void leave(const LayerContainerNode* folder);
  // What a folder's node holds of the records read for it (its details, those of the
  // layers' own nodes, its subnodes), taken before the node is collapsed.
  using Released = std::vector<std::shared_ptr<void>>;
  static Released heldBy(LayerContainerNode& folder);
  // Lets the read-ahead's thread drop these references.
  void release(Released released);
  // Drops everything waiting and waits for the read at work; nothing is read afterwards.
  // What was released is freed before it returns.
  void close();

  // File entries and folders read ahead that the capture has not entered yet.
  size_t entriesAhead() const;
  size_t foldersAhead() const;

 private:
  struct Waiting {
    std::weak_ptr<LayerContainerNode> node;
    const LayerContainerNode* key = nullptr;
    const LayerContainerNode* folder = nullptr;
  };
  struct Ahead {
    const LayerContainerNode* folder = nullptr;
    size_t entries = 0;
  };

  bool hasRoomLocked() const;
  bool hasWorkLocked() const;
  void startLocked();
  void drain();
  // Resolves the node's details and its file list; answers the number of file entries.
  static size_t readNode(LayerContainerNode& node);
  void dropAheadLocked(std::unordered_map<const LayerContainerNode*, Ahead>::iterator found);

  DispatchQueue queue_;
  mutable std::mutex lock_;
  std::condition_variable readDone_;
  std::deque<Waiting> waiting_;                                  // front: read next
  std::unordered_map<const LayerContainerNode*, Ahead> ahead_;  // read, not entered yet
  std::unordered_set<const LayerContainerNode*> entered_;       // entered while still waiting
  std::vector<Released> released_;                              // to be freed on the queue
  const LayerContainerNode* reading_ = nullptr;
  size_t entriesAhead_ = 0;
  bool draining_ = false;
  bool closed_ = false;
};

}  // namespace kavrell
