// CorrectionProgressManager: the sheet of the correction command ("CorrectionProgress"),
// named by what the running command does: "Inflate" when it adds correction codes (a
// configuration index other than 0), "Deflate" when it removes them or does not answer.
// The name is asked anew at every read.
//
// The question crosses the command's connection through a query the program installs
// once (setConfigurationIndexQuery) for the protocol that carries it; without one, or
// when the connection gives up, the name is "Deflate". Main thread only.
#pragma once

#include <functional>

#include "desktop/shell/model/CompactProgressManager.h"

namespace kavrell {

class CommandTaskConnection;

class CorrectionProgressManager : public CompactProgressManager {
 public:
  // Sends the question on the connection; reply gets the index when the command answers.
  using ConfigurationIndexQuery =
      std::function<void(CommandTaskConnection& connection, const std::function<void(uint64_t index)>& reply)>;
  static void setConfigurationIndexQuery(ConfigurationIndexQuery query);

  std::string humanReadableCommandName() override;
};

}  // namespace kavrell
