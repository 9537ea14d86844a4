/*
 * Installs one password requester for the process and hands it servedCommandIdentifier as a
 * function, not its result, so the identifier need not be known at installation.
 */
#include "commands/EngineKeychainRequests.h"

#include "ipc/CommandMessaging.h"
#include "ipc/VarnixHelper.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SwitchboardKeychainPasswordRequester.h"

namespace kavrell {

std::optional<std::string> servedCommandIdentifier() {
  auto helper = VarnixHelper::sharedHelper();
  // Without a helper or a command there is nothing to ask, so the answer is none.
  if (!helper || !helper->command()) return std::nullopt;
  std::optional<std::string> identifier;
  // The served command is in this process: it replies before returning.
  helper->command()->queryProcessIdentifierWithReply([&](std::string answer) { identifier = std::move(answer); });
  return identifier;
}

void installEngineKeychainRequests() {
  RepositorySecurity::setProcessPasswordRequester(
      std::make_shared<SwitchboardKeychainPasswordRequester>(servedCommandIdentifier));
}

}  // namespace kavrell
