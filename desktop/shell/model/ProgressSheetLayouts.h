// The progress sheets by layout name, as the archive window's command launcher names
// them: "FileProgress", "IndexProgress", "SimpleProgress", "CompactProgress",
// "CorrectionProgress" and "EncryptProgress" each get their manager; any other name
// ("SliceProgress" until the stacks interface brings its own) gets the plain exclusive
// manager. Any thread.
#pragma once

#include <memory>
#include <string>

#include "desktop/shell/model/ExclusiveProgressManager.h"

namespace kavrell {

std::shared_ptr<ExclusiveProgressManager> makeProgressManagerForLayout(const std::string& layout);

}  // namespace kavrell
