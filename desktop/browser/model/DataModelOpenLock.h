// DataModelOpenLock: a background reader's claim on an open archive. The reader takes
// one from BrowserDataModel::aquireLock before it reads, asks open() before it starts,
// and frees it when done; closing the model waits until every lock has been freed.
//
// Ownership and threads: held by the reader alone (unique_ptr); it keeps the model alive
// while it exists. Made and freed on any thread.
#pragma once

#include <memory>

namespace kavrell {

class BrowserDataModel;

class DataModelOpenLock {
 public:
  // Made by BrowserDataModel::aquireLock, which has already counted it.
  explicit DataModelOpenLock(std::shared_ptr<BrowserDataModel> dataModel);
  ~DataModelOpenLock();
  DataModelOpenLock(const DataModelOpenLock&) = delete;
  DataModelOpenLock& operator=(const DataModelOpenLock&) = delete;

  // Whether the model is open now: a reader that finds it not open does nothing.
  bool open() const;
  const std::shared_ptr<BrowserDataModel>& dataModel() const { return dataModel_; }

 private:
  std::shared_ptr<BrowserDataModel> dataModel_;
};

}  // namespace kavrell
