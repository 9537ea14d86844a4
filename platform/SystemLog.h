// SystemLog: the machine's system log, over syslog(3) with the identity of the program.
// Messages are always passed as data ("%s"), never as a format. Where no system logger
// listens (/dev/log missing) the line goes to standard error instead.
// All functions may be called from any thread.
#pragma once

#include <functional>
#include <string>

namespace kavrell {

class SystemLog {
 public:
  // Log types, from the most to the least important.
  enum class Type { Error, Default, Info, Debug };

  static void write(Type type, const std::string& message);
  // Whether messages of that type are currently let through (setlogmask).
  static bool isEnabled(Type type);

  // Replaces the destination (nullptr restores syslog); for tests that must see the lines.
  using Sink = std::function<void(Type, const std::string&)>;
  static void setSink(Sink sink);
};

}  // namespace kavrell
