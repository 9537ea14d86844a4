// CommandNames: the display names of commands, as alert texts need them. The command
// framework installs its table through setHumanReadableNameLookup when it starts;
// until then, and for names the table does not know, the answer is "Command".
// Thread-safe: the lookup is installed and read under a lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kavrell {

class CommandNames {
 public:
  // Answers the display name of a command name, or nothing when it is unknown.
  using Lookup = std::function<std::optional<std::string>(const std::string& commandName)>;

  static constexpr const char* kUnknownCommandName = "Command";

  static std::string humanReadableNameForCommandName(const std::string& commandName);
  // Replaces the lookup; an empty function removes it.
  static void setHumanReadableNameLookup(Lookup lookup);
};

}  // namespace kavrell
