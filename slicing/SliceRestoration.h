// SliceRestoration: rebuilds archive layers from a stack: for one slice group it
// writes the records of the group's slices into the archive's data file and puts one
// new layer per slice into the layer index, in place of the group's archive layers or
// after the last layer. Records the archive still holds are accepted when equal; a
// different record under the same number fails ("Data" ... ".SliceBad").
//
// Before anything of the archive is erased, every slice of the group is read whole from
// the container (part files present and of their sizes, every envelope's checksum,
// every record decoded), so a damaged or vanished stack costs nothing. A failure raises
// with the slice's folder name (detail "slice"); what the group changed is left
// uncommitted, for the caller to commit finished groups and let the archive's
// self-mending undo an unfinished one.
//
// Ownership and threads: the command's thread; the archive is open with modify access.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer/LayerSession.h"
#include "slicing/SliceGroup.h"
#include "slicing/SliceRecordDecoder.h"
#include "slicing/SliceWork.h"

namespace kavrell {

class ContentPackage;
class SourceEnvelope;

class SliceRestoration {
 public:
  explicit SliceRestoration(SliceWork work) : work_(std::move(work)) {}

  // Restores the group's downstream slices into the archive.
  void restoreGroup(SliceGroup& group);

 private:
  struct GroupRun;
  // Runs the work; a failure raised names the slice (its folder and the group's range).
  static void namingSlice(const Slice::Ref& slice, const SliceGroup& group, const std::function<void()>& work);
  void checkSliceReadable(const Slice::Ref& slice);
  void eraseArchiveSide(GroupRun& run);
  void restoreSlice(GroupRun& run, const Slice::Ref& slice);
  void placeLayers(GroupRun& run);
  void setTask(const std::string& task, uint64_t count);
  void countRecord(const SourceEnvelope& envelope);
  StackContainer::EnvelopeBatchBlock batchRestorer();
  void restoreMetadataRecord(LayerSessionRef& layer, SourceEnvelope& envelope,
                             const std::shared_ptr<ContentPackage>& record);
  void restoreFolder(const LayerSessionRef& layer, SourceEnvelope& envelope,
                     const std::shared_ptr<ContentPackage>& record);
  // Writes the record when its number is free (true); false when the archive holds an
  // equal one; raises on a conflict.
  bool restoredRawEnvelope(SourceEnvelope& envelope, const ContentPackage& record);
  void restoreData(const ContentPackage& record, SourceEnvelope& envelope);
  void restoreItemPackage(const ContentPackage& record, SourceEnvelope& envelope);

  SliceWork work_;
  std::unique_ptr<SliceRecordDecoder> decoder_;  // made when a group is restored
};

}  // namespace kavrell
