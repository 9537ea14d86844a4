// Start-up registration of everything a program needs before it makes commands by name:
// the layer catalog's readers, every command of the command table, and the factory
// through which the helper runtime and the command-line tool create commands
// (CommandMessaging::commandForName). Safe to call more than once.
#pragma once

namespace kavrell {

void registerEngineCommands();

}  // namespace kavrell
