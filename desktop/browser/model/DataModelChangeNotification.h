// DataModelChangeNotification: gathers what one (possibly nested) change of the data
// model did, so that the model posts "BDMDidChangeLayers" once, when the outermost
// change ends. Main thread only; held by the model while a change is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class BrowserDataModel;

class DataModelChangeNotification {
 public:
  explicit DataModelChangeNotification(std::weak_ptr<BrowserDataModel> dataModel);

  // Raises the nest level.
  void beginNotification();
  // Lowers the nest level; at level 0 posts "BDMDidChangeLayers" (when the layer range
  // moved) on the model's private center. Answers whether level 0 was reached.
  bool concludeNotification();
  // Notes a move of the layer range from the stored (first, last); nested moves keep
  // the last call's values.
  void changingLayersRangeFromFirst(int64_t first, int64_t last);
  // Sets YES under the key of the change information.
  void setBoolForKey(const std::string& key);

  const PlistDictionary& changeInfo() const { return changeInfo_; }
  bool didChangeLayerRange() const { return didChangeLayerRange_; }
  int nestLevel() const { return nestLevel_; }

 private:
  std::weak_ptr<BrowserDataModel> dataModel_;
  PlistDictionary changeInfo_;
  bool didChangeLayerRange_ = false;
  int nestLevel_ = 0;
};

}  // namespace kavrell
