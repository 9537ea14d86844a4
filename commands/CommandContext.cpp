/*
 * Stores the shared command pointer, which keeps the command alive with the context.
 */
#include "commands/CommandContext.h"

#include "commands/Command.h"

namespace kavrell {

CommandContext::CommandContext(std::shared_ptr<Command> command) : command_(std::move(command)) {}

CommandContext::~CommandContext() = default;

}  // namespace kavrell
