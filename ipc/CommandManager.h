// CommandManager: a command listener that also steers its command. It holds the
// command's task connection, attaches itself to the command, runs it, asks it to stop
// (cancel source 1), and keeps a resource chaperone's access open while it runs. The
// tool's status listener and the desktop programs' progress managers derive from it.
//
// Held by shared_ptr like every listener; steering calls may come from any thread
// (normally the main thread).
#pragma once

#include <memory>
#include <mutex>

#include "foundation/URLResourceChaparone.h"
#include "ipc/CommandListener.h"
#include "ipc/CommandTaskConnection.h"

namespace kavrell {

class CommandManager : public CommandListener {
 public:
  // The cancel source of a listener's stop request.
  static constexpr int32_t kStopRequestSource = 1;

  std::shared_ptr<CommandTaskConnection> connection() const;
  void setConnection(std::shared_ptr<CommandTaskConnection> connection);
  // Kept while the command runs: access starts at commandWillStart and stops at the end.
  std::shared_ptr<URLResourceChaparone> resourceChaparone() const;
  void setResourceChaparone(std::shared_ptr<URLResourceChaparone> chaperone);

  // Keeps the connection and attaches this listener to its command.
  void connectToCommand(std::shared_ptr<CommandTaskConnection> connection);
  // Detaches from the command (disconnectFromListener; a failure to tell the command is
  // logged), then leaves the service.
  void disconnect() override;
  // Asks the command whether it finished; yes when it cannot be asked.
  bool shouldBeCulledFromService(CommandListenerService& service) override;
  // Sends the command run.
  void runCommand();
  // Sends the command cancelFrom(1); when that fails, logs it and disconnects.
  void stopCommand();

  void commandWillStart() override;
  void commandDidStopWithException(const std::optional<KLException>& exception) override;

 private:
  mutable std::mutex managerMutex_;
  std::shared_ptr<CommandTaskConnection> connection_;
  std::shared_ptr<URLResourceChaparone> chaperone_;
};

}  // namespace kavrell
