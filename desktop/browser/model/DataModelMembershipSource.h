// DataModelMembershipSource: the layer-membership scanner's view of a data model: the
// model's archive and layers, and the model's open lock around each layer scan.
//
// Ownership and threads: holds the model weakly (the model owns the scanner that owns
// this). Called from the scan thread. The model a hold keeps alive is let go on the
// main queue, so the model is never freed on the scan thread, which freeing it would
// have to wait for.
#pragma once

#include <memory>

#include "desktop/browser/model/LayerMembershipSource.h"

namespace kavrell {

class BrowserDataModel;

class DataModelMembershipSource : public LayerMembershipSource {
 public:
  explicit DataModelMembershipSource(const std::shared_ptr<BrowserDataModel>& dataModel);

  std::shared_ptr<void> holdOpen() override;
  int64_t maxLayer() override;
  std::shared_ptr<LayerRoot> layerRoot(int64_t layer) override;
  std::shared_ptr<LayerRoot> compositeThrough(int64_t layer) override;

 private:
  std::shared_ptr<LayerSet> layerSet() const;

  std::weak_ptr<BrowserDataModel> dataModel_;
};

}  // namespace kavrell
