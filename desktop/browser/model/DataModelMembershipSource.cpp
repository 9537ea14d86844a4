#include "desktop/browser/model/DataModelMembershipSource.h"

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

// Lets go of a model on the main queue: the scan thread must never free the model,
// since freeing it stops (and waits for) that very thread.
void releaseOnMainQueue(std::shared_ptr<BrowserDataModel> model) {
  if (model) DispatchQueue::main().async([model = std::move(model)]() mutable { model.reset(); });
}

// A model for the length of one call.
struct ModelInUse {
  std::shared_ptr<BrowserDataModel> model;
  explicit ModelInUse(const std::weak_ptr<BrowserDataModel>& weak) : model(weak.lock()) {}
  ~ModelInUse() { releaseOnMainQueue(std::move(model)); }
  ModelInUse(const ModelInUse&) = delete;
  ModelInUse& operator=(const ModelInUse&) = delete;
};

// Releases the open lock where the scan ends (closing waits for it), the model on the
// main queue.
struct OpenHold {
  std::unique_ptr<DataModelOpenLock> lock;
  ~OpenHold() {
    std::shared_ptr<BrowserDataModel> model = lock ? lock->dataModel() : nullptr;
    lock.reset();
    releaseOnMainQueue(std::move(model));
  }
};

}  // namespace

DataModelMembershipSource::DataModelMembershipSource(const std::shared_ptr<BrowserDataModel>& dataModel)
    : dataModel_(dataModel) {}

std::shared_ptr<void> DataModelMembershipSource::holdOpen() {
  ModelInUse use(dataModel_);
  if (!use.model) return nullptr;
  auto hold = std::make_shared<OpenHold>();
  hold->lock = use.model->aquireLock();
  if (!hold->lock || !hold->lock->open()) return nullptr;
  return hold;
}

std::shared_ptr<LayerSet> DataModelMembershipSource::layerSet() const {
  ModelInUse use(dataModel_);
  auto archive = use.model ? use.model->repository() : nullptr;
  auto layers = archive ? archive->layerSet() : nullptr;
  if (!layers) throw KLException(KLException::Bug, "archive is not open").setMessage("layerSet", "DataModelMembershipSource");
  return layers;
}

int64_t DataModelMembershipSource::maxLayer() {
  ModelInUse use(dataModel_);
  return use.model ? use.model->maxLayer() : -1;
}

std::shared_ptr<LayerRoot> DataModelMembershipSource::layerRoot(int64_t layer) {
  auto session = layerSet()->layerAtIndex(size_t(layer));
  session->growStumps();
  return session->layerRoot();
}

std::shared_ptr<LayerRoot> DataModelMembershipSource::compositeThrough(int64_t layer) {
  return layerSet()->compositeLayersFrom(0, layer, false);
}

}  // namespace kavrell
