// DesktopOpener: opens a file or folder with the desktop's default application through
// xdg-open, taken from the fixed system folders (never through PATH), with this
// session's environment. The path is one argument of its own, never parsed by a shell.
//
// open waits for the opener to end, so callers run it off the main thread; openLater
// does that for them and forgets the answer. Any thread.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

class DesktopOpener {
 public:
  // The opener program, or none when no fixed folder holds one.
  static std::optional<std::string> opener();
  // Whether the opener started and reported success.
  static bool open(const std::string& path);
  static void openLater(const std::string& path);
};

}  // namespace kavrell
