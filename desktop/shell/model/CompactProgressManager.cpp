/*
 * Puts readable sizes into the sheet's two fields, writing them before calling the base, whose
 * methods end by announcing the changed sheet.
 */
#include "desktop/shell/model/CompactProgressManager.h"

#include "foundation/HumanReadableString.h"

namespace kavrell {

void CompactProgressManager::beginProgress() {
  setField(kMovedField, "");
  ExclusiveProgressManager::beginProgress();
}

void CompactProgressManager::commandProgressDidUpdate(const PlistDictionary& update) {
  for (const auto& [key, field] : {std::pair{"bytes", kDataField}, std::pair{"moved", kMovedField}}) {
    auto found = update.find(key);
    // A missing or None value leaves the field's last text standing.
    if (found != update.end() && !found->second.isNone())
      setField(field, stringWithReadableSize(found->second.unsignedValue()));
  }
  ExclusiveProgressManager::commandProgressDidUpdate(update);
}

}  // namespace kavrell
