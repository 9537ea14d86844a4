// CommandFollower: follows a command that runs in another process, found by its
// identifier (the name its engine published, "helper.<command>.<pid>"), to its end. It
// serves a listener service of its own, asks the command to report to it, and writes
// what it hears as lines: "started", one line per report with the values that changed
// ("key=value", keys in order, "key=-" for a value that is gone), and the end
// ("stopped" or "stopped with exception <name>: <reason>").
//
// run() serves the main queue on the calling thread (the main thread) until the end,
// and answers the exit status the command-line tool would give for that end. A command
// that cannot be reached, or whose process goes away without sending its end, gives 2.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/KLException.h"
#include "ipc/KLConnection.h"

namespace kavrell {

class CommandFollower {
 public:
  using Output = std::function<void(const std::string& line)>;
  struct Options {
    // How the identifier is looked up; none: through the switchboard connection.
    EndpointLookup lookup;
    // The name of the follower's listener service; empty: "com.kavrell.follow.<pid>".
    std::string serviceName;
    // How long the end may still come after the command's link was lost.
    std::chrono::milliseconds lostGrace{2000};
  };

  CommandFollower(std::string commandIdentifier, Output output, Options options);
  CommandFollower(std::string commandIdentifier, Output output)
      : CommandFollower(std::move(commandIdentifier), std::move(output), Options()) {}

  int run();

  // The tool's exit status for a command's end: 0 for none, a complete end or a cancel;
  // 4 for another soft end (work left undone); 2 for any other.
  static int exitStatusFor(const std::optional<KLException>& exception);
  // The line of one report.
  static std::string reportLine(const PlistDictionary& update);

 private:
  std::string commandIdentifier_;
  Output output_;
  Options options_;
};

}  // namespace kavrell
