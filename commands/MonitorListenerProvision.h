// The activity monitor as a listener of the commands an engine serves: a command asked to
// connect to the monitor on its own (a terminal's capture, the scheduler's actions, a
// command the client hands over) looks for the user's monitor while no listener shows
// its progress; this installs, for the whole process, how it reaches the monitor's
// service. Nothing is made while no monitor answers, so the command tries again later.
// It also installs the watch through which a command waiting for the monitor to run its
// script learns that the monitor went away (SessionPeerWatch).
#pragma once

namespace kavrell {

void installMonitorListenerProvision();

}  // namespace kavrell
