// SliceGroup: one stretch of a stack's history beside the same stretch of what it copies:
// upstream items (archive layers or the slices of an upstream stack) and downstream
// slices of this stack. It answers whether the sides hold the same content, which is
// newer, whether either is broken, and, per direction (0 update the stack, 1 recover from
// it), whether a transfer is viable, allowed and recommended.
//
// Made by a slicer, which it holds weakly; the package-set caches and the comparison are
// made on first use and kept. One thread, the command's; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "slicing/SliceTransferTicket.h"
#include "stacks/Slice.h"
#include "stacks/StackSlicing.h"

namespace kavrell {

class Slicer;
class BigPackageSet;

class SliceGroup {
 public:
  using Ref = std::shared_ptr<SliceGroup>;
  using Item = std::shared_ptr<StackSlicing>;

  enum Direction : int { kUpdate = 0, kRecover = 1 };
  // Package classes: file and directory records.
  static constexpr uint32_t kFileAndDirectoryClasses = 0b1100;

  struct Range {
    uint64_t location = 0;
    uint64_t length = 0;
  };

  // Both sides in time order; each range starts where the previous group's ended.
  SliceGroup(std::vector<Item> upstream, std::vector<Slice::Ref> downstream, const SliceGroup* previous,
             std::weak_ptr<Slicer> slicer);

  // ---- Sides ----
  const std::vector<Item>& upstreamSlices() const { return upstream_; }
  const std::vector<Slice::Ref>& downstreamSlices() const { return downstream_; }
  // The upstream items when they are slices (an upstream stack); empty otherwise.
  std::vector<Slice::Ref> upstreamAsSlices() const;
  bool upstreamIsLayers() const;
  Range upstreamRange() const { return upstreamRange_; }
  Range downstreamRange() const { return downstreamRange_; }
  uint32_t upstreamGeneration() const { return upstreamGeneration_; }
  uint32_t downstreamGeneration() const { return downstreamGeneration_; }
  std::shared_ptr<Slicer> slicer() const { return slicer_.lock(); }

  bool replace() const { return !upstream_.empty() && !downstream_.empty(); }
  bool symmetric() const { return upstream_.size() == 1 && downstream_.size() == 1; }
  bool asymmetric() const { return replace() && (upstream_.size() > 1 || downstream_.size() > 1); }
  bool canTransferDownstream() const { return !upstream_.empty(); }
  bool canTransferUpstream() const { return !downstream_.empty(); }

  // ---- Dates ----
  // The later of the two sides' last session dates.
  std::optional<PlistDate> date() const;
  SpecialDates upstreamSpecialDates() const;
  SpecialDates downstreamSpecialDates() const;
  // -1, 0 or 1: upstream's date for the key against downstream's; 1 when only upstream
  // has one, -1 when only downstream has one, 0 when neither.
  int orderOfSpecialDate(const std::string& key) const;
  // The earliest creation date of the downstream slices; none when there are none (the
  // distant future).
  std::optional<PlistDate> earliestDownstreamCreated() const;
  // 1 when the upstream side is newer, -1 when the stack is, 0 when the same.
  int order() const;

  // ---- Content ----
  std::shared_ptr<BigPackageSet> upstreamReferences();
  std::shared_ptr<BigPackageSet> downstreamReferences();
  void preflightConclusions();
  bool setsAreEqual();
  bool upstreamContentSubsetOfDownstream();
  bool downstreamContentSubsetOfUpstream();
  bool agree();
  const std::optional<std::string>& disagreeReason() const { return disagreeReason_; }

  // ---- Health ----
  bool upstreamBroken() const;
  bool downstreamBroken();
  void checkRecordCollisions();
  bool recordsCollide();

  // ---- Tickets ----
  SliceTransferTicket viableInDirection(int direction);
  SliceTransferTicket allowInDirection(int direction);
  SliceTransferTicket recommendInDirection(int direction);

  // ---- Transfer order ----
  double partialDownstreamProgress() const { return partialDownstreamProgress_; }
  void setPartialDownstreamProgress(double progress) { partialDownstreamProgress_ = progress; }
  double partialUpstreamProgress() const { return partialUpstreamProgress_; }
  void setPartialUpstreamProgress(double progress) { partialUpstreamProgress_ = progress; }
  // 0 a transfer to resume, 1 new slices only, 2 a replacement.
  int priority() const;
  // -1 when this group goes first, 1 when the other does, 0 when either.
  int compareTransferOrder(const SliceGroup& other) const;

  // ---- Texts ----
  // "Layer 5", "Layers 5-7", "No Layers" for (4, 1), (4, 3), (4, 0).
  static std::string readableSliceRange(Range range);
  std::string readableUpstreamSlices() const { return readableSliceRange(upstreamRange_); }
  std::string readableDownstreamSlices() const { return readableSliceRange(downstreamRange_); }
  std::optional<std::string> readableDisagreement();
  std::optional<std::string> readableUpstreamProblem() const;
  std::optional<std::string> readableDownstreamProblem() const;

 private:
  static std::shared_ptr<BigPackageSet> unitedReferences(const std::vector<Item>& items);
  static std::shared_ptr<BigPackageSet> metadataReferences(const std::vector<Item>& items);
  std::vector<Item> downstreamItems() const;
  bool disagree(std::string reason);

  std::shared_ptr<BigPackageSet> calculatedUpstreamReferences_;
  std::shared_ptr<BigPackageSet> calculatedDownstreamReferences_;
  bool cachedConclusions_ = false;
  bool setsAreEqual_ = false;
  bool upstreamContentSubsetOfDownstream_ = false;
  bool downstreamContentSubsetOfUpstream_ = false;
  bool collisionScanComplete_ = false;
  std::optional<std::string> disagreeReason_;
  uint32_t upstreamGeneration_ = 0;
  uint32_t downstreamGeneration_ = 0;
  std::weak_ptr<Slicer> slicer_;
  std::vector<Item> upstream_;
  std::vector<Slice::Ref> downstream_;
  double partialDownstreamProgress_ = 0;
  double partialUpstreamProgress_ = 0;
  Range upstreamRange_;
  Range downstreamRange_;
};

}  // namespace kavrell
