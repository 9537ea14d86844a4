// CommandPeerVerifier: decides whether a session request really comes from an engine
// command of this user before the monitor answers it. Any process of any user can post
// a request naming any "CommandID" (a root engine's posts even reach every user's
// switchboard), so the request's words prove nothing. The command identifier must be
// published in this user's switchboard now, and a connection to that endpoint must show
// (SO_PEERCRED) the very process the identifier names, running the installed engine, as
// this user or as root.
//
// CommandVerification is the port the session services ask; the verifier reaches the
// switchboard through an EndpointLookup. verify() blocks up to the connect limit: call it
// off the main queue. Immutable: any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

class CommandVerification {
 public:
  virtual ~CommandVerification() = default;
  // None when the command may be served, else why not.
  virtual std::optional<std::string> refusal(const std::string& commandID) const = 0;
};

class CommandPeerVerifier : public CommandVerification {
 public:
  // Where the endpoint published under a name listens, and whose folder it lies in.
  struct PublishedEndpoint {
    std::string socketPath;
    uid_t folderOwner = 0;
  };
  // The endpoint published under the name in this user's switchboard now; none when not
  // published. May block up to the switchboard's call limit.
  using EndpointLookup = std::function<std::optional<PublishedEndpoint>(const std::string& name)>;

  // enginePaths: the installed engine programs (resolved once, here).
  CommandPeerVerifier(EndpointLookup lookup, uid_t user, std::vector<std::string> enginePaths,
                      std::chrono::milliseconds connectLimit = std::chrono::seconds(2));

  // The shared switchboard connection's lookup.
  static EndpointLookup switchboardLookup();
  // The engine as the user runs it (from the installed layout) and the root engine copy.
  static std::vector<std::string> installedEnginePaths();

  std::optional<std::string> refusal(const std::string& commandID) const override;

  // The program a process runs; none when it cannot be read.
  static std::optional<std::string> executableOf(pid_t pid);

 private:
  EndpointLookup lookup_;
  uid_t user_;
  std::vector<std::string> enginePaths_;
  std::chrono::milliseconds connectLimit_;
};

}  // namespace kavrell
