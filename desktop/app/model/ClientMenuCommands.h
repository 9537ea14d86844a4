// ClientMenuCommands: the application menu's commands that the client can carry out, by
// name, each with what it does and, where it works for some tags only, which. Menu
// validation asks it first (an item without a working handler is disabled); performing
// an item runs its handler or notes that the command is not available.
//
// Filled once at start-up and read afterwards; GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace kavrell {

class ClientMenuCommands {
 public:
  using Handler = std::function<void(int tag)>;
  using Works = std::function<bool(int tag)>;

  // Adds or replaces a command; without `works` it works for every tag.
  void add(const std::string& command, Handler handler, Works works = {});
  // Whether the command has a handler that works for the tag.
  bool handles(const std::string& command, int tag) const;
  // Runs the command's handler; false (and a log line) when it has none for the tag.
  bool perform(const std::string& command, int tag) const;

 private:
  struct Entry {
    Handler handler;
    Works works;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace kavrell
