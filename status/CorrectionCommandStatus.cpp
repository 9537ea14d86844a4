/*
 * Builds the status through makeStatus, naming the derived type so callers get its
 * setRedundantCount as well.
 */
#include "status/CorrectionCommandStatus.h"

namespace kavrell {

std::shared_ptr<CorrectionCommandStatus> CorrectionCommandStatus::make(
    std::shared_ptr<CommandStatusMonitoring> monitor, const std::string& description) {
  return makeStatus<CorrectionCommandStatus>(description, std::move(monitor));
}

}  // namespace kavrell
