// RemoteMetadataRoad: how a privileged engine's metadata porter reaches a metadata
// server of its user: it has a launcher start the server for the running command, waits
// (at most 10 seconds) for the server's name in the switchboard and links to it there.
// Registered with the porter at the engine's start-up. Called under the porter's lock,
// but awaitReplies, which the porter calls unlocked (any thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/metadata/MetadataPorter.h"
#include "ipc/KLConnection.h"

namespace kavrell {

class MetadataServicingProxy;

// Starts a metadata server: the engine program at executable with "--metadataserver"
// and the command's identifier, as the engine's user; answers its process id, none
// when it cannot.
using MetadataServerLauncher =
    std::function<std::optional<pid_t>(const std::string& executable, const std::string& commandIdentifier)>;

class RemoteMetadataRoad : public MetadataServerRoad {
 public:
  using CommandIdentifierSource = std::function<std::optional<std::string>()>;

  // commandIdentifier: none reads the shared helper's command.
  explicit RemoteMetadataRoad(MetadataServerLauncher launcher, CommandIdentifierSource commandIdentifier = {},
                              std::chrono::milliseconds publicationWait = std::chrono::seconds(10));

  bool startRemoteMetadataService() override;
  std::shared_ptr<MetadataService> connectedService() override;
  void awaitReplies() override;
  void terminate() override;

  // The published name of the current server; none before a start.
  std::optional<std::string> serverName() const;

 private:
  bool launchAndWaitForPublication(const std::string& commandIdentifier);
  std::shared_ptr<MetadataServicingProxy> currentProxy() const;

  MetadataServerLauncher launcher_;
  CommandIdentifierSource commandIdentifier_;
  std::chrono::milliseconds publicationWait_;
  mutable std::mutex lock_;  // guards the two below
  std::shared_ptr<KLPublishedConnection> connection_;
  std::shared_ptr<MetadataServicingProxy> proxy_;
};

// Asks the user's scheduler to start the server (it starts its own engine program,
// whatever executable is named); none when no scheduler answers or it refused.
std::optional<pid_t> launchMetadataServerThroughScheduler(const std::string& executable,
                                                          const std::string& commandIdentifier);
// The launcher engines start their servers with: the scheduler's unless another is set
// (tests).
void setMetadataServerLauncher(MetadataServerLauncher launcher);
// Registers the remote road, with the launcher set then, for the engine's porter.
void registerRemoteMetadataRoad();

}  // namespace kavrell
