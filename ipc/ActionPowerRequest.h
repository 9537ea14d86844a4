// ActionPowerRequest: one power event (wake, power-on, sleep, restart, shutdown) that
// the scheduler wants around an action's run, handed to a root engine's install
// command, which keeps the machine's scheduled power events in line with the set.
// An immutable value: copy freely, any thread.
//
// Coded forms: keyed, a dictionary of exactly "date" (seconds since 1 January 2001
// UTC), "action" (text, absent for the scheduler's own requests) and "request" (a
// 32-bit integer); sequential, the date as a big-endian double, the action (a
// presence byte, then a big-endian 32-bit length and the text) and the kind as a
// big-endian unsigned 16-bit value, so that form keeps only the kind's low 16 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class ActionPowerRequest {
 public:
  static constexpr const char* kClassName = "ActionPowerRequest";
  static constexpr const char* kSchedulerIdentifier = "com.kavrell.scheduler";

  // None when the date is none or the kind is 0.
  static std::optional<ActionPowerRequest> make(std::optional<PlistDate> date, int32_t request,
                                                std::optional<std::string> actionID);
  static std::optional<std::string> requestDescription(int32_t request);
  // The power manager's event type of a kind ("wake", "wakepoweron", "sleep", ...).
  static std::optional<std::string> IOPMTypeOf(int32_t request);

  const PlistDate& date() const { return date_; }
  int32_t request() const { return request_; }
  const std::optional<std::string>& actionUUID() const { return actionUUID_; }
  std::optional<std::string> requestDescription() const { return requestDescription(request_); }
  std::optional<std::string> IOPMType() const { return IOPMTypeOf(request_); }
  std::string IOPMIdentifier() const;

  bool operator==(const ActionPowerRequest& other) const;
  size_t hash() const;
  // Earlier first; at one date the greater kind first; then by action (none first).
  int compare(const ActionPowerRequest& other) const;
  bool operator<(const ActionPowerRequest& other) const { return compare(other) < 0; }
  std::string description() const;

  PlistDictionary encodeKeyed() const;
  // Raises "IPC" for anything but the three keys with values of their types; none for
  // a request make refuses.
  static std::optional<ActionPowerRequest> decodeKeyed(const PlistDictionary& coded);
  std::vector<uint8_t> encodeSequential() const;
  // Raises "IPC" for a truncated or overlong form.
  static std::optional<ActionPowerRequest> decodeSequential(const std::vector<uint8_t>& coded);

 private:
  ActionPowerRequest(PlistDate date, int32_t request, std::optional<std::string> actionID)
      : date_(date), request_(request), actionUUID_(std::move(actionID)) {}

  PlistDate date_;
  int32_t request_ = 0;
  std::optional<std::string> actionUUID_;
};

// The install command's "power" value: an array of keyed requests. Raises "IPC" when it
// is not an array of dictionaries or an entry does not decode; drops the entries that
// stand for no power event (no date, a kind without an event type).
std::vector<ActionPowerRequest> decodePowerRequests(const PlistValue& coded);
PlistArray encodePowerRequests(const std::vector<ActionPowerRequest>& requests);

}  // namespace kavrell
