// RepairedStatistics (statistics type 3): the statistics of a layer rebuilt by a
// repair. Besides the base counters it holds the repair date; it stands for no
// captured layer (layer count 0).
//
// Stored form after the base part: a value salad whose ingredient 1 is the repair date.
//
// Ownership and threads: as SessionStatistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "catalog/layer/SessionStatistics.h"

namespace kavrell {

class RepairedStatistics : public SessionStatistics {
 public:
  explicit RepairedStatistics(std::optional<PlistDate> repairDate);
  // Reads the stored form after its type byte (see SessionStatistics::makeWithReader).
  RepairedStatistics(ByteStreamReader& reader, AfterTypeByte);

  std::shared_ptr<SessionStatistics> copy() const override;
  uint8_t type() const override { return kTypeRepaired; }
  // The repair date.
  std::optional<PlistDate> sessionDate() const override { return repairDate_; }
  uint64_t layerCount() const override { return 0; }

  const std::optional<PlistDate>& repairDate() const { return repairDate_; }
  void setRepairDate(std::optional<PlistDate> date) { repairDate_ = date; }

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  static const SaladRecipe<RepairedStatistics>& repairRecipe();

  std::optional<PlistDate> repairDate_;
};

}  // namespace kavrell
