/*
 * Runs the install command in the privileged helper and hands back a raised KLException as a
 * value.
 */
#include "scheduler/PrivilegedInstall.h"

#include "ipc/CommandInHelper.h"

namespace kavrell {

std::optional<KLException> runPrivilegedInstall(const PlistDictionary& parameters) {
  try {
    return CommandInPrivilegedHelper::runInstallWithParameters(parameters, {"privileged"});
  } catch (const KLException& e) {
    return e;
  }
}

}  // namespace kavrell
