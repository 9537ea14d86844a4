/*
 * Picks the manager for a progress sheet by comparing the layout name exactly, case included, and
 * makes a new one on each call.
 */
#include "desktop/shell/model/ProgressSheetLayouts.h"

#include "desktop/shell/model/CompactProgressManager.h"
#include "desktop/shell/model/CorrectionProgressManager.h"
#include "desktop/shell/model/EncryptProgressManager.h"
#include "desktop/shell/model/FileProgressManager.h"
#include "desktop/shell/model/IndexProgressManager.h"

namespace kavrell {

std::shared_ptr<ExclusiveProgressManager> makeProgressManagerForLayout(const std::string& layout) {
  if (layout == "FileProgress") return std::make_shared<FileProgressManager>();
  if (layout == "IndexProgress") return std::make_shared<IndexProgressManager>();
  if (layout == "CompactProgress") return std::make_shared<CompactProgressManager>();
  if (layout == "CorrectionProgress") return std::make_shared<CorrectionProgressManager>();
  if (layout == "EncryptProgress") return std::make_shared<EncryptProgressManager>();
  // "SimpleProgress" has no branch above, so it ends up here, as an empty or misspelt name does;
  // the caller gets a manager for any string.
  return std::make_shared<ExclusiveProgressManager>();
}

}  // namespace kavrell
