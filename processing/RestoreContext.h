// RestoreContext: what one restore command shares across all its processors: the
// statistics, the status reporter, the registry that lets a hard-link group be linked
// again across folders, and whether deleted items were brought back. RecallContext is
// the same for a recall into a chosen folder; only its status texts differ.
//
// Ownership and threads: made by the command for one execution (startStats and
// createStatusReporters once, before the first processor runs) and held by every
// processor of that walk; used from the command's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Logr.h"
#include "platform/DirectoryHandle.h"
#include "processing/RepositoryCommandContext.h"

namespace kavrell {

class CaptureStatistics;
class FileCommandStatus;
class RestoreWriteQueue;

class RestoreContext : public RepositoryCommandContext {
 public:
  using RepositoryCommandContext::RepositoryCommandContext;
  ~RestoreContext() override;

  // Replaces the statistics by new, empty ones.
  void startStats();
  // The status reporter "Restoring" on the command's monitor, drawing icons from the
  // archive's icon cache.
  void createStatusReporters() override;

  // Null until startStats / createStatusReporters.
  const std::shared_ptr<CaptureStatistics>& stats() const { return restoreStats_; }
  const std::shared_ptr<FileCommandStatus>& statusReporter() const { return restoreStatus_; }

  // Where the first file of a hard-link group (keyed by package number) was restored;
  // nullopt when none of the group was restored yet in this command.
  std::optional<std::string> pathToHardLinkForPackageNumber(uint32_t packageNumber) const;
  // Stores the path for the group, replacing an earlier one.
  void registerHardLinkPath(const std::string& path, uint32_t packageNumber);
  // Where the group's first file lies for a walk by descriptor: the open top folder of
  // the walk and the file's path below it.
  struct HardLinkPlace {
    DirectoryHandle::Ref top;
    std::string relativePath;
  };
  void registerHardLinkPlace(const std::string& path, uint32_t packageNumber, HardLinkPlace place);
  std::optional<HardLinkPlace> hardLinkPlaceForPackageNumber(uint32_t packageNumber) const;

  // Items the archive could not give back (a damaged or unreadable record): each was
  // named in the log where it was met, and the command fails with their number.
  uint64_t unrecalledItems() const { return unrecalledItems_; }
  void countUnrecalledItem() { ++unrecalledItems_; }

  // The workers that write the command's files beside its walk, made on first use
  // (or given before the walk starts).
  const std::shared_ptr<RestoreWriteQueue>& writeQueue();
  void setWriteQueue(std::shared_ptr<RestoreWriteQueue> queue) { writeQueue_ = std::move(queue); }

  // Whether the walk keeps every item of the destination that no captured item names
  // (a recall into a folder of the user's choosing); a restore in place does not.
  virtual bool keepsUnnamedItems() const { return false; }
  // An existing item that a recalled item of the same name replaced: named in the log
  // under one heading and counted for the summary. Any thread.
  void noteReplacedItem(const std::string& path);
  uint64_t replacedItems() const;

  // Set once a processor wrote an item the layer marks deleted; never cleared.
  bool recalledDeletedItems() const { return recalledDeletedItems_; }
  void setRecalledDeletedItems(bool recalled) { recalledDeletedItems_ = recalled; }

 protected:
  std::shared_ptr<CaptureStatistics> restoreStats_;
  std::shared_ptr<FileCommandStatus> restoreStatus_;

 private:
  std::map<uint32_t, std::string> hardLinkRegistry_;
  std::map<uint32_t, HardLinkPlace> hardLinkPlaces_;
  uint64_t unrecalledItems_ = 0;
  mutable std::mutex replacedLock_;
  uint64_t replacedItems_ = 0;
  LogLine replacedLine_;
  bool recalledDeletedItems_ = false;
  std::shared_ptr<RestoreWriteQueue> writeQueue_;
};

class RecallContext : public RestoreContext {
 public:
  using RestoreContext::RestoreContext;
  ~RecallContext() override;

  // The inherited reporter, with verb and task "Recalling".
  void createStatusReporters() override;
  // A recall asked for a copy: it never empties what it recalls into.
  bool keepsUnnamedItems() const override { return true; }
};

}  // namespace kavrell
