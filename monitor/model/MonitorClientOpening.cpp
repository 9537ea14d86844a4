/*
 * Turns an archive path or a log line identifier into a client request and hands it to the
 * launcher. Both public calls go through launch(), which turns a raised failure into false, so
 * callers see no exception from a failed start and the log gets the account.
 */
#include "monitor/model/MonitorClientOpening.h"

#include "foundation/KLPath.h"
#include "foundation/Logr.h"

namespace kavrell {

// An empty launcher is replaced at once, so launch() can call it unchecked; calling an empty
// std::function would raise, and every request would count as a failed start.
MonitorClientOpening::MonitorClientOpening(std::string logFile, Launcher launcher)
    : logFile_(std::move(logFile)), launcher_(std::move(launcher)) {
  if (!launcher_) launcher_ = [](const ClientOpener::Request& request) { return ClientOpener().open(request); };
}

std::string MonitorClientOpening::userLogFile() { return KLPath::userLogsPath()->path() + "/Kavrell/Kavrell.log"; }

// True means only that the launcher returned; the process number is dropped.
bool MonitorClientOpening::launch(const ClientOpener::Request& request) const {
  try {
    launcher_(request);
    return true;
  } catch (const std::exception& e) {
    auto line = Logr::log(kLogWarning, "Could not start the client");
    Logr::log(kLogDetails, line, e);
    return false;
  }
}

void MonitorClientOpening::openRepository(const std::string& path, int32_t action) const {
  ClientOpener::Request request;
  request.paths = {path};
  request.action = action;
  // Adds the archive's path, which the general warning from launch() lacks, so one failure leaves
  // two warnings.
  if (!launch(request)) Logr::logFormat(kLogWarning, nullptr, "Could not open archive %s in the client", path.c_str());
}

void MonitorClientOpening::viewLogLine(const std::string& lineIdentifier) const {
  ClientOpener::Request request;
  request.paths = {logFile_};
  request.lineIdentifier = lineIdentifier;
  if (!launch(request))
    Logr::logFormat(kLogWarning, nullptr, "Could not show log line %s in the client", lineIdentifier.c_str());
}

}  // namespace kavrell
