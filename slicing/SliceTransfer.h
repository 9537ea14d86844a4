// SliceTransfer: copies one slice group towards the stack: every archive layer of the
// group's upstream side becomes one new slice, assembled in a scribble folder (a
// scribble slice of the same layer, generation and antecedent date left by an
// interrupted transfer is resumed), in three phases of parts: metadata (the session
// record, then each folder with its files and the records they refer to), data (the
// layer's data and lists no earlier slice holds) and shared (data later slices rely on
// that a replacement would otherwise lose). The new slices are then verified when
// asked, committed in place of the group's old slices, and the archive's copy of the
// stack state is rewritten.
//
// A failure leaves the group uncommitted; a cancel records the slices written so far as
// incomplete in the archive's copy of the state, so the next transfer resumes them.
// When the container asks for it (storage full) the slice's scribble folder is removed.
//
// Ownership and threads: the command's thread; the archive must be open and stay so.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "slicing/SliceGroup.h"
#include "slicing/SliceWork.h"

namespace kavrell {

class BigPackageSet;
class ContentPackage;
class SlicePartAssembly;
class SourceEnvelope;

class SliceTransfer {
 public:
  explicit SliceTransfer(SliceWork work);
  ~SliceTransfer();

  // Read every new slice back before it is committed.
  void setPostVerify(bool verify) { postVerify_ = verify; }
  // Transfers the group (its upstream side must be archive layers).
  void transferGroup(SliceGroup& group);
  // A transferred group replaced slices: the stack wants trimming after the transfers.
  bool needsTrimming() const { return needsTrimming_; }
  int64_t bytesCompleted() const;

 private:
  struct GroupRun;
  struct LayerRun;
  void transferLayer(GroupRun& run, size_t index);
  void startLayer(GroupRun& run, LayerRun& layer);
  Slice::Ref startSlice(GroupRun& run, LayerRun& layer, StackSlicing& source);
  Slice::Ref resumedSlice(GroupRun& run, StackSlicing& source, const StackContainer::FolderRef& folder);
  void transferMetadata(LayerRun& layer);
  void transferData(LayerRun& layer, Slice& slice);
  std::vector<std::shared_ptr<BigPackageSet>> sharedSetsFor(GroupRun& run, LayerRun& layer, Slice& slice);
  void transferShared(GroupRun& run, LayerRun& layer, Slice& slice);
  std::shared_ptr<ContentPackage> readRecord(uint32_t number, uint8_t type, std::shared_ptr<SourceEnvelope>& envelope);
  void offerFromArchive(uint32_t number, int type, bool defer);
  [[noreturn]] void failGroup(GroupRun& run, std::exception_ptr failure);
  void writeArchiveState();

  SliceWork work_;
  std::unique_ptr<SlicePartAssembly> assembly_;
  bool postVerify_ = false;
  bool needsTrimming_ = false;
};

}  // namespace kavrell
