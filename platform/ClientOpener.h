// ClientOpener: how the other programs hand a document to the desktop client. It finds
// kavrell-client through the installed layout (beside the calling program first, then
// installed) and starts it, without a shell, as
//   kavrell-client [--search TEXT] [--action N [--item PATH]...] [--line ID] [PATH...]
// A running client takes the request over from the new one, which then exits.
//
// Paths are made absolute (against the working folder) before they leave, so none can
// be taken for an option. The client runs detached: in a process group of its own, with
// this process's environment (the user's session), standard input and output on
// /dev/null and standard error shared; a thread of this process reaps it when it ends
// and nothing kills it when this process goes. Immutable: any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"

namespace kavrell {

class ClientOpener {
 public:
  struct Request {
    std::vector<std::string> paths;           // documents to open (archives, log files)
    std::optional<std::string> searchText;    // --search: a search to start in the archive
    std::optional<int32_t> action;            // --action: a code for the archive
    std::vector<std::string> items;           // --item: the action's items, in order
    std::optional<std::string> lineIdentifier;  // --line: a log line to show
  };

  // The client of the layout.
  explicit ClientOpener(const InstalledLayout& layout = InstalledLayout::current());
  // A given client program (tests use a stand-in).
  explicit ClientOpener(std::string clientPath);

  const std::string& clientPath() const { return clientPath_; }

  // The client's arguments for the request, paths and items made absolute. Raises "Bug"
  // for items without an action and for empty paths.
  static std::vector<std::string> arguments(const Request& request);

  // Starts the client for the request and answers its process id. Raises "Process" /
  // "failed to launch" when there is no client to start, "Bug" as arguments does.
  pid_t open(const Request& request) const;

 private:
  std::string clientPath_;
};

}  // namespace kavrell
