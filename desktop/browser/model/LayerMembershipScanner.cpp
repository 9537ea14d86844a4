#include "desktop/browser/model/LayerMembershipScanner.h"

namespace kavrell {

LayerMembershipScanner::LayerMembershipScanner(const std::shared_ptr<BrowserDataModel>& dataModel)
    : dataModel_(dataModel) {}
LayerMembershipScanner::~LayerMembershipScanner() = default;
void LayerMembershipScanner::start() {}
void LayerMembershipScanner::stop() {}

}  // namespace kavrell
