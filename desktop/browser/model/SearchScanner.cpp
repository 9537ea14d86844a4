#include "desktop/browser/model/SearchScanner.h"

namespace kavrell {

SearchScanner::SearchScanner(const std::shared_ptr<BrowserDataModel>& dataModel) : dataModel_(dataModel) {}
SearchScanner::~SearchScanner() = default;
bool SearchScanner::isSearching() const { return false; }
void SearchScanner::startSearch() {}
void SearchScanner::cancelSearch() {}
void SearchScanner::stopSearch() {}
SearchScanner::Result SearchScanner::searchResultForNode(const LayerContainerNodeRef& /*node*/) { return kUnknown; }

}  // namespace kavrell
