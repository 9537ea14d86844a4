/*
 * Builds the status through the shared makeStatus helper, which takes the description first and
 * the monitor last.
 */
#include "status/CompactCommandStatus.h"

namespace kavrell {

std::shared_ptr<CompactCommandStatus> CompactCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                                 const std::string& description) {
  return makeStatus<CompactCommandStatus>(description, std::move(monitor));
}

}  // namespace kavrell
