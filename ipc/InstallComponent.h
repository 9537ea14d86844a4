// InstallComponent: one installable piece of the system, which knows how to check it,
// put it in place, replace it and take it away. The base fixes the order of the four
// operations (install, remove, update, cleanup) once; the kinds provide the steps
// (performInstall, performRemove) and the queries (installed, verifyInstallation).
// Messages go into the log line registered under "InstallComponentLogLine", else a new
// child line of the root line.
//
// Components are short-lived descriptions made by one thread and driven by it; they are
// not locked. Exceptions of a kind's work leave install, remove and update to the
// caller, which handles them per component.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/LogLineIdent.h"

namespace kavrell {

class InstallComponent {
 public:
  // Called after every install attempt with its result; may turn a success into a
  // failure, never the reverse.
  using PostInstallHandler = std::function<bool(bool succeeded, InstallComponent& component)>;
  enum CleanupCode { kCleanupNothing = 0, kCleanupDone = 1, kCleanupFailed = 2 };
  static constexpr const char* kLogLineKey = "InstallComponentLogLine";

  explicit InstallComponent(std::optional<std::string> installPath = std::nullopt);
  virtual ~InstallComponent();
  InstallComponent(const InstallComponent&) = delete;
  InstallComponent& operator=(const InstallComponent&) = delete;

  virtual bool install();
  virtual bool remove();
  virtual bool update();
  CleanupCode cleanup();

  virtual std::optional<std::string> installPath() const { return installPath_; }
  virtual std::vector<std::string> cleanupPaths() const { return xtraCleanupPaths_; }
  virtual bool installed() { return false; }
  virtual bool verifyInstallation() { return installed(); }
  bool needsUpdate();
  virtual bool privilegedInstall() { return false; }
  virtual bool privilegedRemove() { return privilegedInstall(); }
  bool privilegedUpdate();

  virtual std::string displayName() const { return displayName_; }
  void setDisplayName(std::string name) { displayName_ = std::move(name); }
  void setPostInstallHandler(PostInstallHandler handler) { postInstallHandler_ = std::move(handler); }
  void setXtraCleanupPaths(std::vector<std::string> paths) { xtraCleanupPaths_ = std::move(paths); }
  std::vector<std::string> xtraCleanupPaths() const { return xtraCleanupPaths_; }
  bool uninstallOnly() const { return uninstallOnly_; }
  void setUninstallOnly(bool only) { uninstallOnly_ = only; }
  bool wasUpgraded() const { return !uninstallOnly_ && wasUpgraded_; }
  bool wasInstalled() const { return wasInstalled_; }

  static LogLine installLogLine();

 protected:
  virtual bool performInstall() { return false; }
  virtual bool performRemove() { return performCleanup() == kCleanupDone; }
  CleanupCode performCleanup();

 private:
  std::optional<std::string> installPath_;
  PostInstallHandler postInstallHandler_;
  bool wasUpgraded_ = false;
  bool uninstallOnly_ = false;
  bool wasInstalled_ = false;
  std::string displayName_;
  std::vector<std::string> xtraCleanupPaths_;
};

using InstallComponentRef = std::shared_ptr<InstallComponent>;

}  // namespace kavrell
