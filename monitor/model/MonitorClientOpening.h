// MonitorClientOpening: opens an archive or the log in the desktop client from the
// monitor: an archive with an action code (3 repair, 4 reindex), the log at one line.
// The client is started and not waited for; a client that cannot be started is logged
// as a Warning naming the archive or the line. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ClientOpener.h"

namespace kavrell {

class MonitorClientOpening {
 public:
  static constexpr int32_t kRepairAction = 3;
  static constexpr int32_t kReindexAction = 4;

  // Starts the client for a request; raises when it cannot.
  using Launcher = std::function<pid_t(const ClientOpener::Request& request)>;

  // logFile: the shared log the lines are in. Without a launcher, ClientOpener's.
  explicit MonitorClientOpening(std::string logFile, Launcher launcher = {});
  // The user's log file.
  static std::string userLogFile();

  void openRepository(const std::string& path, int32_t action) const;
  void viewLogLine(const std::string& lineIdentifier) const;

 private:
  bool launch(const ClientOpener::Request& request) const;

  std::string logFile_;
  Launcher launcher_;
};

}  // namespace kavrell
