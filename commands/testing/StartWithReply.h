// startWithReply: runs a command with a reply and answers the reply as a future. The
// promise is shared with the reply, so a test that gives up waiting (a failed
// assertion returns early) leaves nothing behind for the run thread to write into.
#pragma once

#include <future>
#include <memory>

#include "commands/Command.h"

namespace kavrell::testing {

inline std::future<Command::ExceptionData> startWithReply(const std::shared_ptr<Command>& command) {
  auto reply = std::make_shared<std::promise<Command::ExceptionData>>();
  std::future<Command::ExceptionData> answered = reply->get_future();
  command->runWithReply([reply](const Command::ExceptionData& data) { reply->set_value(data); });
  return answered;
}

}  // namespace kavrell::testing
