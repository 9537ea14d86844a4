/*
 * Maps level 0 to no dictionary and level 12, say, to one holding the integer 12.
 */
#include "desktop/shell/model/NewRepositorySettings.h"

namespace kavrell {

std::optional<PlistDictionary> NewRepositorySettings::settings() const {
  if (correctionCodeLevel == 0) return std::nullopt;
  return PlistDictionary{{kCorrectionCodeLevelKey, PlistValue(int64_t(correctionCodeLevel))}};
}

}  // namespace kavrell
