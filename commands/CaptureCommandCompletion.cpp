// CaptureCommand: after the walk, the new layer, the summary and the status record.
#include "commands/CaptureCommand.h"

namespace kavrell {

void CaptureCommand::writeNewLayer() {}

void CaptureCommand::logCaptureSummary() {}

void CaptureCommand::updateCaptureStatus(const RepositoryStatus::Ref& status) { (void)status; }

}  // namespace kavrell
