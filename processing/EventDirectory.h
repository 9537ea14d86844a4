// EventDirectory: one folder of the tree of folders that the file-system event history
// reported changed. A folder reported changed carries the OR of its event flags; the
// folders on the way to it are present without flags (they only lead deeper). The
// capture's history processor walks this tree beside the real folders and skips the
// folders no event touched. EventRootDirectory is the root of a watcher's tree, named
// with the volume's mount path.
//
// The tree only grows: flags are OR-ed in, nodes are never removed. Nodes own their
// children; a child holds its parent weakly.
//
// Threads: the watcher inserts while the capture reads. Each node's child list is
// guarded by the node's own lock; the flags are one atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/LogLineIdent.h"

namespace kavrell {

class EventDirectory : public std::enable_shared_from_this<EventDirectory> {
 public:
  using Ref = std::shared_ptr<EventDirectory>;

  // The flags of a node for which no event was reported (it only leads deeper).
  static constexpr uint32_t kNoEvent = 0xFFFFFFFF;
  // The service lost detail below this folder: every subfolder must be scanned.
  static constexpr uint32_t kMustScanSubDirs = 0x1;
  static constexpr uint32_t kUserDropped = 0x2;
  static constexpr uint32_t kKernelDropped = 0x4;
  static constexpr uint32_t kEventIdsWrapped = 0x8;
  static constexpr uint32_t kHistoryDone = 0x10;
  static constexpr uint32_t kRootChanged = 0x20;
  static constexpr uint32_t kMount = 0x40;
  static constexpr uint32_t kUnmount = 0x80;
  // Flags of item-level events; such events are ignored.
  static constexpr uint32_t kItemEventMask = 0x77FF00;

  explicit EventDirectory(std::string name, uint32_t eventFlags = kNoEvent);
  virtual ~EventDirectory() = default;
  EventDirectory(const EventDirectory&) = delete;
  EventDirectory& operator=(const EventDirectory&) = delete;

  static Ref make(std::string name, uint32_t eventFlags = kNoEvent) {
    return std::make_shared<EventDirectory>(std::move(name), eventFlags);
  }

  const std::string& name() const { return name_; }
  const std::string& displayName() const { return name_; }
  uint32_t eventFlags() const { return eventFlags_.load(std::memory_order_relaxed); }
  // Whether an event was reported for this folder itself.
  bool event() const { return eventFlags() != kNoEvent; }
  bool mustScanSubdirectories() const;
  // ORs the flags into those of the node (replacing the "no event" mark).
  void addEventFlags(uint32_t flags);

  Ref parent() const { return parent_.lock(); }
  Ref first() const;
  Ref next() const;
  // The first child, newest first, whose name is exactly the name; null when none.
  Ref subdirectoryMatchingName(const std::string& name) const;
  // Makes the node a child of this one, in front of the others.
  void insertSubdirectory(const Ref& node);

  // The folder-listing view of the node: a listing that holds only subfolders.
  int type() const { return 2; }
  bool isDirectory() const { return true; }
  bool isRegularFile() const { return false; }
  bool isSymbolicLink() const { return false; }
  bool isPersistentObject() const { return true; }
  Ref firstAbstractObject() const { return first(); }
  Ref firstAbstractDirectory() const { return first(); }
  Ref nextAbstractObj() const { return next(); }
  Ref nextAbstractDirectory() const { return next(); }
  Ref abstractParent() const { return parent(); }
  Ref abstractObjectMatchingName(const std::string& name) const { return subdirectoryMatchingName(name); }
  Ref abstractSubdirectoryMatchingName(const std::string& name) const { return subdirectoryMatchingName(name); }
  // Names are kept as the file system's bytes: the C-string forms are the same.
  Ref abstractObjectMatchingCName(const std::string& cName) const { return subdirectoryMatchingName(cName); }
  Ref abstractSubdirectoryMatchingCName(const std::string& cName) const { return subdirectoryMatchingName(cName); }
  // The parent's path with the name appended as a component; the root's is its name.
  std::string path() const;
  const std::string& cName() const { return name_; }
  std::string cPath() const { return path(); }

  // Logs the node ("%@ '%@' %04x %s %p") at classification 7 under the line, then
  // every child inside the new line.
  void logToLine(const LogLine& line) const;
  virtual std::string className() const { return "EventDirectory"; }

 private:
  const std::string name_;
  std::weak_ptr<EventDirectory> parent_;
  Ref first_;
  Ref next_;
  mutable std::mutex spinLock_;
  std::atomic<uint32_t> eventFlags_;
};

}  // namespace kavrell
