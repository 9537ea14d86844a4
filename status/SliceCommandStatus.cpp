/*
 * Turns slice sizes into a whole compression percentage and publishes it only when it changes.
 */
#include "status/SliceCommandStatus.h"

namespace kavrell {

std::shared_ptr<SliceCommandStatus> SliceCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                             const std::string& description) {
  return makeStatus<SliceCommandStatus>(description, std::move(monitor));
}

void SliceCommandStatus::setRatioCompressed(int64_t compressed, int64_t original) {
  int64_t percent = 0;
  // The 128-bit product keeps 100 * compressed from overflowing. For 2 of 3 bytes, 200 / 3
  // truncates to 66, giving 34.
  if (original > 0 && compressed < original)
    percent = 100 - int64_t((__int128(100) * compressed) / original);
  if (compression_.exchange(percent) != percent) setStatusDecimalValue("cmprsn", percent);
}

}  // namespace kavrell
