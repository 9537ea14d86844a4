// IndexProgressManager: the sheet of repair and reindex ("IndexProgress"): the amount
// read and the counts of archives, files, folders and layers found. A reindex that
// failed hard offers a repair where its alert offered a reindex.
// Main thread only.
#pragma once

#include "desktop/shell/model/ExclusiveProgressManager.h"

namespace kavrell {

class IndexProgressManager : public ExclusiveProgressManager {
 public:
  static constexpr const char* kAmountField = "amountField";
  static constexpr const char* kVarnixCountField = "varnixCountField";
  static constexpr const char* kFileCountField = "fileCountField";
  static constexpr const char* kFolderCountField = "folderCountField";
  static constexpr const char* kLayerCountField = "layerCountField";

  void beginProgress() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
  std::optional<ProgressAlertChoice> chooseAlertForException(const KLException& exception) override;
};

}  // namespace kavrell
