// MergedStatistics (statistics type 2): the statistics of a layer made by merging
// layers. Besides the base counters it holds the merge date and how many layers were
// merged into it.
//
// Stored form after the base part: the merge date (8 bytes, all 0xFF for none), then
// the u32 number of merged layers.
//
// Ownership and threads: as SessionStatistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "catalog/layer/SessionStatistics.h"

namespace kavrell {

class MergedStatistics : public SessionStatistics {
 public:
  MergedStatistics(std::optional<PlistDate> mergeDate, uint32_t mergedLayers);
  // Reads the stored form after its type byte (see SessionStatistics::makeWithReader).
  MergedStatistics(ByteStreamReader& reader, AfterTypeByte);

  std::shared_ptr<SessionStatistics> copy() const override;
  uint8_t type() const override { return kTypeMerged; }
  // The merge date.
  std::optional<PlistDate> sessionDate() const override { return mergeDate_; }
  // The number of merged layers.
  uint64_t layerCount() const override { return mergedLayers_; }

  const std::optional<PlistDate>& mergeDate() const { return mergeDate_; }
  void setMergeDate(std::optional<PlistDate> date) { mergeDate_ = date; }
  void setLayerCount(uint32_t layers) { mergedLayers_ = layers; }

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  std::optional<PlistDate> mergeDate_;
  uint32_t mergedLayers_ = 0;
};

}  // namespace kavrell
