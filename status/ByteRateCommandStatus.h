// ByteRateCommandStatus: a status that also publishes the rate of its byte count
// ("rate": bytes per rateTimeBase seconds). The rate is taken over a ring of the last
// ten samples of rateResolution seconds each, plus the open sample, and is worked out
// only when the byte count changes: at most once per sample and once per
// rateUpdateInterval. A rateUpdateInterval of 0 (the default) publishes no rate.
//
// Threads: as CommandStatus; the samples sit under the status lock. The rate settings
// are plain fields, set before the status is used.
#pragma once

#include <array>
#include <chrono>

#include "status/CommandStatus.h"

namespace kavrell {

class ByteRateCommandStatus : public CommandStatus {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kSampleCount = 10;

  ByteRateCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : CommandStatus(key, std::move(monitor)) {}

  static std::shared_ptr<ByteRateCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                     const std::string& description);

  void setByteCount(int64_t count) override;
  void advanceByteCount(int64_t amount) override;

  // Forgets the samples; the next byte count change opens a new one.
  void resetByteRate();

  // Seconds between two rate reports; 0 or less publishes no rate.
  double rateUpdateInterval() const { return rateUpdateInterval_; }
  void setRateUpdateInterval(double seconds) { rateUpdateInterval_ = seconds; }
  // Seconds per sample.
  double rateResolution() const { return rateResolution_; }
  void setRateResolution(double seconds) { rateResolution_ = seconds; }
  // Seconds the rate is expressed per (60: bytes per minute).
  double rateTimeBase() const { return rateTimeBase_; }
  void setRateTimeBase(double seconds) { rateTimeBase_ = seconds; }
  // Whether "bytes" is left out of the reports (only the rate is shown).
  bool onlyReportRate() const { return onlyReportRate_; }
  void setOnlyReportRate(bool only) { onlyReportRate_ = only; }

 protected:
  void willReportStatus(PlistDictionary& status) override;
  // The clock of the samples (tests replace it).
  virtual Clock::time_point now() const { return Clock::now(); }

 private:
  // Both under statusLock_; answer whether "rate" was set.
  bool lockedUpdateByteRate();
  void lockedPostRate(int64_t partialBytes, double partialSeconds);
  void lockedOpenSample(Clock::time_point time);

  double rateUpdateInterval_ = 0;
  double rateResolution_ = 6;
  double rateTimeBase_ = 60;
  bool onlyReportRate_ = false;

  bool sampleOpen_ = false;
  int64_t sampleStartValue_ = 0;
  Clock::time_point sampleStartTime_{};
  Clock::time_point sampleEndTime_{};
  Clock::time_point nextRateReportTime_{};
  unsigned lastIntervalIndex_ = 0;
  std::array<int64_t, kSampleCount> sampleByteCounts_{};
  std::array<double, kSampleCount> sampleIntervals_{};
};

}  // namespace kavrell
