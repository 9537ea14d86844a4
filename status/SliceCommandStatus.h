// SliceCommandStatus: a byte-rate status for slices of data, with a rate in bytes per
// second (samples of 4 seconds, reported every 2) and the compression achieved
// ("cmprsn", percent).
//
// Threads: as CommandStatus.
#pragma once

#include "status/ByteRateCommandStatus.h"

namespace kavrell {

class SliceCommandStatus : public ByteRateCommandStatus {
 public:
  SliceCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : ByteRateCommandStatus(key, std::move(monitor)) {
    setRateUpdateInterval(2);
    setRateResolution(4);
    setRateTimeBase(1);
  }

  static std::shared_ptr<SliceCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                  const std::string& description);

  // Compression of a slice of `original` bytes stored in `compressed` bytes:
  // 100 - 100 * compressed / original (truncated) when smaller, else 0.
  void setRatioCompressed(int64_t compressed, int64_t original);
  int64_t compression() const { return compression_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> compression_{0};
};

}  // namespace kavrell
