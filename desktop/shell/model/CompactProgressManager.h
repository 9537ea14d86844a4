// CompactProgressManager: the compact sheet ("CompactProgress"): the data read and the
// data moved so far. The correction and encryption sheets build on it.
// Main thread only.
#pragma once

#include "desktop/shell/model/ExclusiveProgressManager.h"

namespace kavrell {

class CompactProgressManager : public ExclusiveProgressManager {
 public:
  static constexpr const char* kDataField = "dataField";
  static constexpr const char* kMovedField = "movedField";

  void beginProgress() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
};

}  // namespace kavrell
