// SearchScanner: searches the names below the browsed container on a thread of its own
// and tells the data model which containers hold matches. (A first, idle form: it
// answers every question as "nothing searched".)
#pragma once

#include <cstdint>
#include <memory>

#include "catalog/layer/LayerNode.h"

namespace kavrell {

class BrowserDataModel;

class SearchScanner {
 public:
  // Results of searchResultForNode.
  enum Result : int32_t { kHot = 0, kDead = 1, kUnknown = 2 };

  explicit SearchScanner(const std::shared_ptr<BrowserDataModel>& dataModel);
  virtual ~SearchScanner();
  SearchScanner(const SearchScanner&) = delete;
  SearchScanner& operator=(const SearchScanner&) = delete;

  bool isSearching() const;
  void startSearch();
  void cancelSearch();
  // Cancels and waits until the thread has ended.
  void stopSearch();
  Result searchResultForNode(const LayerContainerNodeRef& node);

 private:
  std::weak_ptr<BrowserDataModel> dataModel_;
};

}  // namespace kavrell
