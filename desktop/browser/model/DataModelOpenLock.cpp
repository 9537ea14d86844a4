/*
 * Gives back one claim on the model when destroyed; the member goes only after the destructor
 * body, so the model outlives its releaseLock call.
 */
#include "desktop/browser/model/DataModelOpenLock.h"

#include "desktop/browser/model/BrowserDataModel.h"

namespace kavrell {

DataModelOpenLock::DataModelOpenLock(std::shared_ptr<BrowserDataModel> dataModel) : dataModel_(std::move(dataModel)) {}

DataModelOpenLock::~DataModelOpenLock() {
  if (dataModel_) dataModel_->releaseLock();
}

bool DataModelOpenLock::open() const { return dataModel_ && dataModel_->isOpen(); }

}  // namespace kavrell
