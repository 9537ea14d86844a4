/*
 * Decides folder by folder, while a capture walks, whether the content can be taken as unchanged.
 * A processor looks up its event node once, at construction, from its parent's node, so the root's
 * node must be set before the children are made; setting it later does not reach them. The
 * decision then weighs the parent's node against the folder's own.
 */
#include "processing/FileSystemHistoryProcessor.h"

#include <cinttypes>

#include "foundation/Logr.h"
#include "processing/FileSystemEventWatcher.h"

namespace kavrell {

namespace {

// Gives name and flags in hex, padded to six digits: flags 0x1 on "a" read "a:000001".
std::string nodeDescription(const EventDirectory::Ref& node) {
  if (!node) return "(none)";
  char flags[16];
  snprintf(flags, sizeof flags, "%06x", node->eventFlags());
  return node->name() + ":" + flags;
}

}  // namespace

FileSystemHistoryProcessor::FileSystemHistoryProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent)
    : CatalogProcessor(std::move(directory), parent) {
  std::shared_ptr<FileSystemHistoryProcessor> historyParent =
      std::dynamic_pointer_cast<FileSystemHistoryProcessor>(parent);
  if (!historyParent) return;
  logCaptureDecisions_ = historyParent->logCaptureDecisions();
  EventDirectory::Ref parentNode = historyParent->eventDirectory();
  if (!parentNode) return;
  // A must-scan node hands nothing down, even if it has a matching child. This folder then has no
  // node, so its own subfolders are not assumed stable either, and the full scan reaches all the
  // way down.
  if (!parentNode->mustScanSubdirectories()) {
    eventDirectory_ = parentNode->subdirectoryMatchingName(processDirectory_->name());
  } else if (logCaptureDecisions_) {
    Logr::logFormat(kLogDebug, nullptr, "FileSystemHistoryProcessor: %s, must scan all subdirectories",
                    parentNode->path().c_str());
  }
}

EventDirectory::Ref FileSystemHistoryProcessor::eventDirectory() const {
  std::lock_guard<std::mutex> guard(eventDirectoryLock_);
  return eventDirectory_;
}

void FileSystemHistoryProcessor::setEventDirectory(const EventDirectory::Ref& node) {
  std::lock_guard<std::mutex> guard(eventDirectoryLock_);
  eventDirectory_ = node;
}

std::shared_ptr<FileSystemHistoryProcessor> FileSystemHistoryProcessor::historyParent() const {
  return std::dynamic_pointer_cast<FileSystemHistoryProcessor>(parentProcessor());
}

bool FileSystemHistoryProcessor::contentAssumedStable() const {
  std::shared_ptr<FileSystemHistoryProcessor> parent = historyParent();
  EventDirectory::Ref parentNode = parent ? parent->eventDirectory() : nullptr;
  EventDirectory::Ref ownNode = eventDirectory();
  // A missing own node proves nothing alone: it is also missing below a must-scan parent or one
  // without a node.
  const bool stable = parentNode && !ownNode && !parentNode->mustScanSubdirectories();
  if (parent && logCaptureDecisions_ && FileSystemEventWatcher::logFSEvents()) {
    Logr::logFormat(kLogDebug, nullptr, "%s %s %s %s", processDirectory_->path().c_str(),
                    stable ? "ASSUME STABLE" : "unstable", nodeDescription(parentNode).c_str(),
                    nodeDescription(ownNode).c_str());
  }
  return stable;
}

}  // namespace kavrell
