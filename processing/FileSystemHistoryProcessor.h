// FileSystemHistoryProcessor: the walker base of the capture and capture-estimate
// processors. It walks the tree of folders that the file-system event history reported
// changed (EventDirectory) beside the real folders, so that a processor can tell that
// nothing below a folder changed and inherit its subfolders without reading them.
//
// A processor's event node is its parent's node's child of the same name; none when no
// event touched the folder or anything below it, or when the parent's node asks for a
// full scan of its subfolders. The capture sets the root's node to the event tree of
// the volume only when the history can be trusted; without it no folder is assumed
// stable.
//
// Threads: the walk runs on the capture's thread; the node is read and written
// atomically.
#pragma once

#include <memory>
#include <mutex>

#include "processing/CatalogProcessor.h"
#include "processing/EventDirectory.h"

namespace kavrell {

class FileSystemHistoryProcessor : public CatalogProcessor {
 public:
  // With a history processor as parent: takes the parent's node's child of this
  // folder's name (unless that node asks for a full scan) and the parent's decision
  // logging switch.
  FileSystemHistoryProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent);

  EventDirectory::Ref eventDirectory() const;
  void setEventDirectory(const EventDirectory::Ref& node);

  // YES exactly when the parent is a history processor whose node exists and does not
  // ask for a full scan, and this folder has no node of its own: nothing in or below
  // the folder changed since the previous capture. NO at the root of a walk.
  bool contentAssumedStable() const;

  // Whether decisions are logged (the capture command's KLLogCaptureDecisions); set on
  // the root, children take it from their parent.
  bool logCaptureDecisions() const { return logCaptureDecisions_; }
  void setLogCaptureDecisions(bool log) { logCaptureDecisions_ = log; }

 private:
  std::shared_ptr<FileSystemHistoryProcessor> historyParent() const;

  mutable std::mutex eventDirectoryLock_;
  EventDirectory::Ref eventDirectory_;
  bool logCaptureDecisions_ = false;
};

}  // namespace kavrell
