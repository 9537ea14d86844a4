/*
 * Counts nested begin and conclude calls while the changes made in between gather in one
 * dictionary, which goes out as a single notification when the count is back at zero. The model is
 * held weakly and locked just for the post, so an open change does not keep it alive.
 */
#include "desktop/browser/model/DataModelChangeNotification.h"

#include "desktop/browser/model/BrowserDataModel.h"

namespace kavrell {

DataModelChangeNotification::DataModelChangeNotification(std::weak_ptr<BrowserDataModel> dataModel)
    : dataModel_(std::move(dataModel)) {}

void DataModelChangeNotification::beginNotification() { ++nestLevel_; }

bool DataModelChangeNotification::concludeNotification() {
  // An unmatched conclude leaves the level at 0 rather than negative, and still answers true.
  if (nestLevel_ > 0) --nestLevel_;
  if (nestLevel_ != 0) return false;
  // Keys set through setBoolForKey alone post nothing; a layer range must have been noted too.
  if (didChangeLayerRange_ && !changeInfo_.empty()) {
    if (auto model = dataModel_.lock()) {
      model->postNotificationName(BrowserDataModel::kDidChangeLayersNotification, changeInfo_);
    }
  }
  return true;
}

void DataModelChangeNotification::changingLayersRangeFromFirst(int64_t first, int64_t last) {
  changeInfo_[BrowserDataModel::kLayersKey] = true;
  changeInfo_[BrowserDataModel::kOldFromKey] = first;
  changeInfo_[BrowserDataModel::kOldToKey] = last;
  didChangeLayerRange_ = true;
}

void DataModelChangeNotification::setBoolForKey(const std::string& key) { changeInfo_[key] = true; }

}  // namespace kavrell
