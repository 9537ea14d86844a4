/*
 * Keeps commands in a map by name and lets perform() run a handler only after handles(), the check
 * menu validation uses, has accepted the tag.
 */
#include "desktop/app/model/ClientMenuCommands.h"

#include "foundation/Logr.h"

namespace kavrell {

void ClientMenuCommands::add(const std::string& command, Handler handler, Works works) {
  entries_[command] = Entry{std::move(handler), std::move(works)};
}

bool ClientMenuCommands::handles(const std::string& command, int tag) const {
  auto found = entries_.find(command);
  // An entry added with an empty handler counts as absent, so perform() never calls an empty
  // std::function, which would throw std::bad_function_call.
  if (found == entries_.end() || !found->second.handler) return false;
  return !found->second.works || found->second.works(tag);
}

bool ClientMenuCommands::perform(const std::string& command, int tag) const {
  if (!handles(command, tag)) {
    Logr::log(kLogDetails, nullptr, command + " is not available");
    return false;
  }
  entries_.at(command).handler(tag);
  return true;
}

}  // namespace kavrell
