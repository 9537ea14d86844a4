#include "status/CommandStatusMonitoring.h"

#include "status/CommandStatus.h"

namespace kavrell {

void CommandStatusMonitoring::setStatusWithDescription(const std::string& description) {
  // A new status makes itself current as it is made.
  CommandStatus::make(shared_from_this(), description);
}

}  // namespace kavrell
