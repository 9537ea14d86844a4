// AdminAuthorization: runs root's setup for one user through the system's authorization
// program (pkexec), which asks an administrator to authenticate through the session's
// polkit agent: `pkexec <prefix>/sbin/kavrell-setup --users UID`. The setup is the
// installed one (never a program beside the caller, which its user could change), pkexec
// is taken from fixed system folders (never through PATH) and the child gets the user id
// as its only argument and no environment at all.
//
// Failures raise through raisePlistFailure ("Security" for authorization refused,
// cancelled or unavailable; "Process" for a setup that failed), with the setup's error
// output in "Output". The object holds two paths: any thread; runForUser blocks while the
// administrator is asked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/InstalledLayout.h"

namespace kavrell {

class AdminAuthorization {
 public:
  // pkexec's exit statuses: the user dismissed the dialog; not authorized, no agent or
  // any other failure of pkexec itself.
  static constexpr int kDismissed = 126;
  static constexpr int kNotAuthorized = 127;

  // The system's pkexec and the layout's installed setup.
  explicit AdminAuthorization(const InstalledLayout& layout = InstalledLayout::current());
  // Given programs (tests use stand-ins); an empty authorizer means none is installed.
  AdminAuthorization(std::string authorizerPath, std::string setupPath);

  // pkexec in the fixed system folders (ChildProcess::kStandardPath); none when missing.
  static std::optional<std::string> findAuthorizer();

  const std::string& authorizerPath() const { return authorizerPath_; }
  const std::string& setupPath() const { return setupPath_; }

  // Runs the setup as root for user and waits for it. Raises when there is no
  // authorizer or no installed setup, when authorization was refused, dismissed or
  // could not be asked for (no polkit agent), or when the setup failed.
  void runSetupForUser(uid_t user) const;

 private:
  std::string authorizerPath_;
  std::string setupPath_;
};

}  // namespace kavrell
