// VarnixHoister: the hoist's server for one user (one per effective user id of the
// connecting processes, kept for the life of the process and shared by that user's
// connections). It launches the engine as root for its user: only the commands that need
// privileges (install, capture, recall, restore), never with a newline or "," in a name
// or flag (they would shift or split the hand-shake's lines), and only the verified engine
// copy, started from the descriptor that was checked (ipc/EngineCopyVerifier.h). The path
// a request names is logged, never run.
//
// HoistConnection serves VarnixHoisting on one accepted connection: the requests go to
// the hoister of the peer's user; an engine's coupling message goes to the process-wide
// coupling (ipc/HelperCoupling.h) with the peer's process id, the only thing that tells a
// launched engine from anyone else. Samples go to HoistSampling with the engines this
// hoister launched that still run.
//
// Any thread; a launch blocks its connection's queue until the engine answered and
// coupled (bounded by the launch timings).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ipc/HoistProtocolDeclarations.h"

namespace kavrell {

class ChildProcess;

// Whether the hoist may launch this command with these flags at all.
bool privilegedLaunchIsAllowed(const std::string& commandName, const PlistArray& flags);

class VarnixHoister {
 public:
  explicit VarnixHoister(uid_t userID) : userID_(userID) {}
  uid_t userID() const { return userID_; }

  // The hoister of user, made on first use.
  static std::shared_ptr<VarnixHoister> forUser(uid_t user);

  // Called when a launch or sample request arrives (the hoist's lifetime).
  static void setKeepAlive(std::function<void()> keepAlive);
  // For tests: runs between the check of the engine copy and its start.
  static void setAfterVerificationHook(std::function<void()> hook);

  void launchPrivilegedHelper(const std::string& path, const std::string& commandName, const PlistArray& flags,
                              const VarnixHoisting::LaunchReply& reply);
  // Makes <local support folder>/<user id>, 0700 and the user's, when missing.
  void createBootApplicationSupportPathForUser();
  void asyncSample(const PlistArray& processes, const PlistArray& reports, const std::function<void(bool)>& reply);
  // The engines launched for this user that have not ended.
  std::set<pid_t> runningEngines();

 private:
  void letRun(std::shared_ptr<ChildProcess> engine);

  uid_t userID_;
  std::mutex enginesMutex_;
  std::set<pid_t> engines_;
};

class HoistConnection : public VarnixHoisting {
 public:
  HoistConnection(std::shared_ptr<VarnixHoister> hoister, pid_t peerProcess)
      : hoister_(std::move(hoister)), peerProcess_(peerProcess) {}

  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override;
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override;
  void didInstallComponent() override {}
  void willUninstallComponent() override {}
  void connectWithEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& commandIdentifier,
                           const std::function<void()>& reply) override;
  void launchPrivilegedHelper(const std::string& path, const std::string& commandName, const PlistArray& flags,
                              const LaunchReply& reply) override;
  void createBootApplicationSupportPathForUser() override;
  void asyncSample(const PlistArray& processes, const PlistArray& reports,
                   const std::function<void(bool)>& reply) override;

 private:
  std::shared_ptr<VarnixHoister> hoister_;
  pid_t peerProcess_;
};

// Registers the server class "VarnixHoister" (a HoistConnection per accepted connection).
void registerHoisterServerClass();

}  // namespace kavrell
