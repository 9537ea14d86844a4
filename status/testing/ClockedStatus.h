// Clocked<Kind>: a byte-rate status kind whose sample clock the test moves by hand.
#pragma once

#include <chrono>
#include <string>

#include "status/ByteRateCommandStatus.h"

namespace kavrell {

// Kind must be ByteRateCommandStatus or derive from it, with a constructor that makeStatus can
// use, since the constructors are inherited unchanged.
template <class Kind>
class Clocked : public Kind {
 public:
  using Kind::Kind;
  using Clock = ByteRateCommandStatus::Clock;

  static std::shared_ptr<Clocked> make(std::shared_ptr<CommandStatusMonitoring> monitor, const std::string& description) {
    return CommandStatus::makeStatus<Clocked>(description, std::move(monitor));
  }
  void advanceClock(double seconds) {
    // Fractions of a second work; anything finer than a clock tick is cut off.
    now_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

 protected:
  // Time stands still between calls to advanceClock.
  Clock::time_point now() const override { return now_; }

 private:
  // Starts away from the epoch, so it differs from a default time point.
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
};

}  // namespace kavrell
