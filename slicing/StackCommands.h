// Start-up registration of the stack commands: the stack model's support (configurations,
// slices and states) and every stack command of the command table. Called by a program
// after registerEngineCommands(); safe to call more than once.
#pragma once

namespace kavrell {

void registerStackCommands();

}  // namespace kavrell
