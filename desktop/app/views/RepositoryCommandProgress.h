// RepositoryCommandProgress: the small progress presenter of the archive window's
// command launcher until the progress sheets arrive: it runs the command through a
// command manager and, when the command stops, ends with code 1 (done: the archive is
// reopened) or, after logging the failure and showing it in an alert on the window,
// with 0 (nothing more). Made per launch by the controller's progress hook; holds the
// controller weakly. Main thread (the manager's hooks run there).
#pragma once

#include <memory>
#include <string>

#include "desktop/app/views/RepositoryWindowController.h"

namespace kavrell {

class RepositoryCommandProgress : public RepositoryProgressSheet,
                                  public std::enable_shared_from_this<RepositoryCommandProgress> {
 public:
  RepositoryCommandProgress(std::weak_ptr<RepositoryWindowController> controller, std::string interfaceName);
  ~RepositoryCommandProgress() override;

  void connectToCommand(std::shared_ptr<CommandOnXPCConnection> command) override;
  void runCommand() override;
  const std::string& interfaceName() const { return interfaceName_; }

  // The command stopped (none: it succeeded).
  void commandDidStop(const std::optional<KLException>& failure);

 private:
  class Manager;
  std::weak_ptr<RepositoryWindowController> controller_;
  std::string interfaceName_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace kavrell
