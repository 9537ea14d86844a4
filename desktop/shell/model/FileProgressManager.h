// FileProgressManager: the capture's sheet ("FileProgress"): the description line shows
// the item being captured, and the sheet counts items, bytes (with the share found
// duplicate) and the rate. Its failures try the file-command alerts first.
// Main thread only.
#pragma once

#include "desktop/shell/model/ExclusiveProgressManager.h"

namespace kavrell {

class FileProgressManager : public ExclusiveProgressManager {
 public:
  static constexpr const char* kItemCountField = "itemCountField";
  static constexpr const char* kByteCountField = "byteCountField";
  static constexpr const char* kRateField = "rateField";

  void beginProgress() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
  std::optional<ProgressAlertChoice> chooseAlertForException(const KLException& exception) override;
  uint64_t percentDuplicate() const { return percentDuplicate_; }

 private:
  uint64_t percentDuplicate_ = 0;
};

}  // namespace kavrell
