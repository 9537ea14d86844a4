// CommandSummary: what a command that moves items reports of its run once its work is
// done, for the one line a console shows at its end ("Captured 1,234 items, 56.7 MB
// read, 12.3 MB stored in 4.2 s"). The command publishes it as the permanent status
// value "summary" (a dictionary), so every listener gets it with the last report before
// the end; a command that stops before its work is done publishes none.
//
// A plain value; publish may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class CommandStatusMonitoring;

struct CommandSummary {
  // The status key under which the summary travels.
  static constexpr const char* kStatusKey = "summary";

  std::string done;                   // what was done, as the line begins: "Captured", "Recalled"
  std::optional<std::string> name;    // what was made, shown in place of the item count
  std::optional<int64_t> items;       // the items the command went through
  std::optional<int64_t> bytesRead;   // file data read
  std::optional<int64_t> bytesStored;   // bytes added to the archive
  std::optional<int64_t> bytesWritten;  // file data written back
  std::optional<int64_t> replaced;      // existing items a recall replaced

  PlistValue value() const;
  // None when the value is not a summary (no "done" text).
  static std::optional<CommandSummary> fromValue(const PlistValue& value);
  void publish(CommandStatusMonitoring& monitor) const;

  // The line (without its end), the figures that were given in their fixed order and
  // the duration, then the items replaced: "Captured 12 items, 1.2 MB read, 400 KB stored
  // in 0.3 s"; "Recalled 3 items, 2 KB written in 0.1 s, replaced 2 existing items".
  std::string line(double seconds) const;
  // "0.3 s" under a minute, "2 min 5 s" under an hour, "1 h 2 min" beyond.
  static std::string durationText(double seconds);
};

}  // namespace kavrell
