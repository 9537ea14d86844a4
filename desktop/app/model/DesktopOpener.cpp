/*
 * Opens a path with the desktop's xdg-open program. open() blocks until that child exits and
 * returns false for a missing program, a failed launch or a failed exit; openLater() makes the
 * same call on the global queue and logs a failure.
 */
#include "desktop/app/model/DesktopOpener.h"

#include <unistd.h>

#include "foundation/Logr.h"
#include "platform/ChildProcess.h"
#include "platform/Dispatch.h"

namespace kavrell {

std::optional<std::string> DesktopOpener::opener() { return ChildProcess::findStandardProgram("xdg-open"); }

bool DesktopOpener::open(const std::string& path) {
  const std::optional<std::string> program = opener();
  if (!program) return false;
  ChildLaunch launch;
  launch.program = *program;
  // A relative path goes as "./path", so that a name starting with "-" is never an option.
  launch.arguments = {path.empty() || path.front() == '/' ? path : "./" + path};
  launch.environment = ChildProcess::currentEnvironment();
  try {
    ChildProcess child(launch);
    return child.wait().succeeded();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
    return false;
  }
}

void DesktopOpener::openLater(const std::string& path) {
  // The path is captured by copy because the block may run after the caller has returned.
  DispatchQueue::global().async([path] {
    if (!open(path)) Logr::log(kLogCaution, "Unable to open " + path);
  });
}

}  // namespace kavrell
