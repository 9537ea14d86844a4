/*
 * Installs, updates and removes the hoist service on behalf of one member. Removal tries the
 * privileged install route first and falls back on the administrator setup; its result comes from
 * asking installed() at the end, not from what either route reported.
 */
#include "desktop/app/model/HoistRemoval.h"

#include "foundation/Logr.h"

namespace kavrell {

ClientHoist::ClientHoist(std::string programFolder, ComponentEnvironment environment, uid_t member)
    : InstallKLHoist(std::move(programFolder)), environment_(std::move(environment)), member_(member) {
  setMemberUID(member);
  environment_.fillMissing();
}

uint32_t ClientHoist::runningHoistBuild() { return buildQuery_ ? buildQuery_() : InstallKLHoist::runningHoistBuild(); }

// For member 501 a removal gives "--remove", "--users", "501"; an install gives the same list
// without the first entry.
std::vector<std::string> ClientHoist::setupArguments(bool remove) const {
  std::vector<std::string> arguments;
  if (remove) arguments.push_back("--remove");
  arguments.push_back("--users");
  arguments.push_back(std::to_string(member_));
  return arguments;
}

// An uninstall-only component is left to the base class. Otherwise an installation that verifies
// is kept as it is, and install() runs only when the check fails.
bool ClientHoist::update() {
  if (uninstallOnly()) return InstallKLHoist::update();
  if (verifyInstallation()) return true;
  return install();
}

bool ClientHoist::performInstall() {
  if (!environment_.runAdminSetup) {
    Logr::log(kLogWarning, installLogLine(), "Could not obtain authorization to modify " + displayName() + " service");
    return false;
  }
  return environment_.runAdminSetup(setupArguments(false));
}

bool ClientHoist::removeWithAuthorization() {
  return environment_.runAdminSetup && environment_.runAdminSetup(setupArguments(true));
}

bool ClientHoist::performRemove() {
  std::optional<KLException> failure;
  try {
    failure = environment_.runPrivilegedInstall(removalParameters(runningHoistBuild()), {"privileged", "nologging"});
  } catch (const KLException& e) {
    // A thrown exception and a returned one end up in the same variable, so both lead to the
    // fallback below.
    failure = e;
  }
  // What the manager knew before the removal no longer holds.
  forgetRegistration();
  if (failure) {
    LogLine line = Logr::log(kLogCaution, installLogLine(),
                             "Could not remove com.kavrell.hoist service using helper, trying user authorization");
    Logr::log(kLogDetails, line, *failure);
    removeWithAuthorization();
  } else if (installed()) {
    // An older hoist's engine is only handed "removejob", which it ignores: the
    // hoist is still there, so the administrator removes it.
    removeWithAuthorization();
  }
  // The fallback may have changed the installation since the first reset, so the registration is
  // forgotten again before installed() decides the result.
  forgetRegistration();
  if (!installed()) return true;
  Logr::log(kLogWarning, installLogLine(), kNotRemovedMessage);
  return false;
}

bool requiresPrivilegedUpdate(InstallComponent& component) {
  // The type is tested first, so a ClientHoist gets false without its privilegedUpdate() being
  // asked.
  if (dynamic_cast<ClientHoist*>(&component)) return false;
  return component.privilegedUpdate();
}

}  // namespace kavrell
