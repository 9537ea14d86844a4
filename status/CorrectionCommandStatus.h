// CorrectionCommandStatus: a status that shows the error-correction bytes written so
// far ("moved").
//
// Threads: as CommandStatus.
#pragma once

#include "status/CompactCommandStatus.h"

namespace kavrell {

class CorrectionCommandStatus : public CompactCommandStatus {
 public:
  CorrectionCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : CompactCommandStatus(key, std::move(monitor)) {}

  static std::shared_ptr<CorrectionCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                       const std::string& description);

  void setRedundantCount(int64_t count) { setMoved(count); }
};

}  // namespace kavrell
