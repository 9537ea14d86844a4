/*
 * Takes a share in the command's ownership and holds it until destruction.
 */
#include "processing/CommandContext.h"

namespace kavrell {

CommandContext::CommandContext(std::shared_ptr<ProcessDelegate> command) : command_(std::move(command)) {}

CommandContext::~CommandContext() = default;

}  // namespace kavrell
