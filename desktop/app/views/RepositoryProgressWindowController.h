// RepositoryProgressWindowController: the progress sheet behind the archive window's
// command launcher. It makes the manager of the launcher's layout ("FileProgress",
// "IndexProgress", "SimpleProgress", "CompactProgress", "CorrectionProgress",
// "EncryptProgress"), puts its sheet on the archive window, and hands the sheet's end
// to the window controller (progressWindowDidEnd) with the action the manager chose.
// A launch that fails ends as the command's failure: its alert, then the archive reopens.
//
// What every sheet of the process shares (opening the log, the activity monitor's
// answer, the attention request) the program installs once with setProcessHooks.
//
// Made per launch by the window's Sheets::progress; holds the window controller weakly.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app/views/RepositoryWindowController.h"
#include "foundation/LogLineIdent.h"

namespace kavrell {

class ExclusiveProgressManager;

class RepositoryProgressWindowController : public RepositoryProgressSheet,
                                           public std::enable_shared_from_this<RepositoryProgressWindowController> {
 public:
  struct ProcessHooks {
    // Opens the log at the line (none: at its end); none: no sheet offers "Open Log".
    std::function<void(const std::optional<LogLine>& line)> openLog;
    // Whether the activity monitor can show the command; none: no Close form.
    std::function<bool(const std::string& commandName)> canMonitorCommand;
    std::function<void()> ignoreNextUserAttentionRequest;
  };
  static void setProcessHooks(ProcessHooks hooks);
  static const ProcessHooks& processHooks();

  static std::shared_ptr<RepositoryProgressWindowController> make(RepositoryWindowController& controller,
                                                                  const std::string& interfaceName);
  RepositoryProgressWindowController(std::weak_ptr<RepositoryWindowController> controller, std::string interfaceName);

  void connectToCommand(std::shared_ptr<CommandOnXPCConnection> command) override;
  void runCommand() override;
  bool commandFailedToStart(const KLException& failure, const std::string& commandName) override;

  const std::string& interfaceName() const { return interfaceName_; }
  const std::shared_ptr<ExclusiveProgressManager>& progressManager() const { return progressManager_; }
  std::weak_ptr<RepositoryWindowController> repositoryWindowController() const { return controller_; }

 private:
  void attach(RepositoryWindowController& controller);

  std::weak_ptr<RepositoryWindowController> controller_;
  std::string interfaceName_;
  std::shared_ptr<ExclusiveProgressManager> progressManager_;
};

}  // namespace kavrell
