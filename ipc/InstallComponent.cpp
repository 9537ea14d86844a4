/*
 * Runs install, remove, update and cleanup in a fixed order around the steps that derived kinds
 * override. An update stops early when the component verifies; otherwise it takes the old one away
 * or clears leftovers and then installs, unless only removal is wanted. The outcome stays readable
 * afterwards through wasInstalled_ and wasUpgraded_.
 */
#include "ipc/InstallComponent.h"

#include "foundation/Logr.h"
#include "ipc/SystemFolders.h"
#include "platform/PlistValue.h"

namespace kavrell {

InstallComponent::InstallComponent(std::optional<std::string> installPath) : installPath_(std::move(installPath)) {}

InstallComponent::~InstallComponent() { postInstallHandler_ = nullptr; }

LogLine InstallComponent::installLogLine() {
  if (LogLine line = Logr::logLineForKey(kLogLineKey)) return line;
  LogLine root = Logr::rootLogLine();
  return root ? root->next() : nullptr;
}

bool InstallComponent::install() {
  bool result = performInstall();
  // The handler runs after a failed install too; the "&& result" keeps that failure even when the
  // handler answers true.
  if (postInstallHandler_) result = postInstallHandler_(result, *this) && result;
  wasInstalled_ = result;
  return result;
}

bool InstallComponent::remove() {
  if (installed()) return performRemove();
  return performCleanup() != kCleanupFailed;
}

bool InstallComponent::update() {
  wasUpgraded_ = false;
  if (!uninstallOnly_ && verifyInstallation()) return true;
  if (installed()) {
    wasUpgraded_ = performRemove();
    if (!wasUpgraded_) return false;
  } else {
    // Clearing leftovers counts as an upgrade even though nothing was installed. A failed cleanup
    // leaves the flag false but does not end the update.
    wasUpgraded_ = performCleanup() == kCleanupDone;
  }
  if (uninstallOnly_) return true;
  return install();
}

InstallComponent::CleanupCode InstallComponent::cleanup() { return performCleanup(); }

bool InstallComponent::needsUpdate() { return uninstallOnly_ ? installed() : !verifyInstallation(); }

bool InstallComponent::privilegedUpdate() { return privilegedRemove() || (!uninstallOnly_ && privilegedInstall()); }

InstallComponent::CleanupCode InstallComponent::performCleanup() {
  CleanupCode code = kCleanupNothing;
  LogLine removed, failed;
  for (const auto& path : cleanupPaths()) {
    if (!SystemFolders::exists(path)) continue;
    if (SystemFolders::removeFile(path) >= 0) {
      if (!removed) removed = Logr::log(kLogPlain, installLogLine(), "Removed " + displayName());
      Logr::log(kLogDetails, removed, "path", PlistValue(path));
      // A failure sticks while the loop goes on: removed, failed, removed ends as kCleanupFailed.
      if (code != kCleanupFailed) code = kCleanupDone;
    } else {
      if (!failed) failed = Logr::log(kLogFailure, installLogLine(), "Failed to uninstall " + displayName());
      Logr::log(kLogDetails, failed, "path", PlistValue(path));
      code = kCleanupFailed;
    }
  }
  return code;
}

}  // namespace kavrell
