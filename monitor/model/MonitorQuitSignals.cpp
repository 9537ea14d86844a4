/*
 * Registers three signals with QuitSignals and maps the one that arrives to a termination kind for
 * the owner's handler; a number other than SIGTERM or SIGHUP counts as Quit.
 */
#include "monitor/model/MonitorQuitSignals.h"

#include <signal.h>

namespace kavrell {

MonitorApplicationDelegate::Termination MonitorQuitSignals::terminationFor(int signal) {
  return signal == SIGTERM || signal == SIGHUP ? MonitorApplicationDelegate::Termination::SessionEnded
                                               : MonitorApplicationDelegate::Termination::Quit;
}

MonitorQuitSignals::MonitorQuitSignals(Handler onQuit)
    : signals_({SIGTERM, SIGHUP, SIGINT},
               [onQuit = std::move(onQuit)](int signal) { onQuit(terminationFor(signal)); }) {}

}  // namespace kavrell
