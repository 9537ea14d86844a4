// Start-up registrations of the client's model: everything the engine and the tool
// register at start that the client needs to read archives, action documents and stacks
// (the layer catalog and its coders, the command table of archive and stack commands,
// the action model's classes, the stack model's support). Called once by the client
// program's start-up routine (registerClientClasses) and by the tests of the client's
// model; calling it again does nothing.
#pragma once

namespace kavrell {

void registerClientModelClasses();

}  // namespace kavrell
