// EncryptProgressManager: the sheet of the encrypt command ("EncryptProgress"), named by
// the verb the running command answers ("Encrypt", "Decrypt", "Recover Encryption Key").
// The name is asked anew at every read.
//
// The question crosses the command's connection through a query the program installs
// once (setEncryptVerbQuery) for the protocol that carries it; without one, or when the
// command does not answer, the base's default name stands. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "desktop/shell/model/CompactProgressManager.h"

namespace kavrell {

class CommandTaskConnection;

class EncryptProgressManager : public CompactProgressManager {
 public:
  using EncryptVerbQuery =
      std::function<void(CommandTaskConnection& connection, const std::function<void(std::string verb)>& reply)>;
  static void setEncryptVerbQuery(EncryptVerbQuery query);

  std::string humanReadableCommandName() override;
};

}  // namespace kavrell
