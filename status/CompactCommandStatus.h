// CompactCommandStatus: a status that also shows a byte total moved so far ("moved").
//
// Threads: as CommandStatus.
#pragma once

#include "status/CommandStatus.h"

namespace kavrell {

class CompactCommandStatus : public CommandStatus {
 public:
  CompactCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : CommandStatus(key, std::move(monitor)) {}

  static std::shared_ptr<CompactCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                    const std::string& description);

  void setMoved(int64_t moved) { setStatusDecimalValue("moved", moved); }
};

}  // namespace kavrell
