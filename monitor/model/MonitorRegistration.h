// Start-up registrations of the monitor: the command table of the archive and stack
// commands (the names and titles of the commands it follows, the exceptions they end
// with) and the action model's classes. Called once by the program's start-up and by
// the tests of the monitor's model; calling it again does nothing.
#pragma once

namespace kavrell {

void registerMonitorClasses();

}  // namespace kavrell
