// SliceTransferTicket: the answer of a slice group to whether a transfer in one
// direction passes one test (level 0 viable, 1 allowed, 2 recommended), with the reason
// when it does not. A small value.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

class SliceTransferTicket {
 public:
  enum Level : int { kViable = 0, kAllowed = 1, kRecommended = 2 };

  // A valid ticket of the level when valid is true, else an invalid one with the text.
  static SliceTransferTicket valid(bool valid, int level, const std::string& description) {
    return valid ? validTicket(level) : invalidTicket(level, description);
  }
  static SliceTransferTicket validTicket(int level) { return SliceTransferTicket(true, level, std::nullopt); }
  static SliceTransferTicket invalidTicket(int level, std::string reason) {
    return SliceTransferTicket(false, level, std::move(reason));
  }

  bool valid() const { return valid_; }
  int level() const { return level_; }
  const std::optional<std::string>& readableReason() const { return readableReason_; }

 private:
  SliceTransferTicket(bool valid, int level, std::optional<std::string> reason)
      : valid_(valid), level_(level), readableReason_(std::move(reason)) {}

  bool valid_;
  int level_;
  std::optional<std::string> readableReason_;
};

}  // namespace kavrell
