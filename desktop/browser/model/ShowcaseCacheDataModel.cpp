// The cache of a browser data model (kept apart so that the cache itself needs no model).
#include <map>
#include <mutex>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ShowcaseCache.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

struct ModelCache {
  std::weak_ptr<BrowserDataModel> model;
  std::shared_ptr<ShowcaseCache> cache;
};

// Stands in for an object kept with the model: the entry goes once its model has gone.
std::map<const BrowserDataModel*, ModelCache>& cachesOfModels() {
  static std::map<const BrowserDataModel*, ModelCache> caches;
  return caches;
}

}  // namespace

std::shared_ptr<ShowcaseCache> ShowcaseCache::showcaseForDataModel(const std::shared_ptr<BrowserDataModel>& model) {
  auto& caches = cachesOfModels();
  for (auto entry = caches.begin(); entry != caches.end();) {
    entry = entry->second.model.expired() ? caches.erase(entry) : std::next(entry);
  }
  auto found = caches.find(model.get());
  if (found != caches.end()) return found->second.cache;

  auto cache = std::make_shared<ShowcaseCache>();
  cache->dataModel_ = model;
  std::weak_ptr<ShowcaseCache> weak = cache;
  cache->closeObserver_ = NotificationCenter::defaultCenter().addObserver(
      BrowserDataModel::kCloseNotification, model->notificationObject(), [weak](const Notification&) {
        if (auto held = weak.lock()) held->dataModelDidClose();
      });
  caches[model.get()] = ModelCache{model, cache};
  return cache;
}

std::vector<ShowcaseItemRef> ShowcaseCache::showcaseItemsForItems(const std::vector<ShowcaseSubject>& items,
                                                                  Intent intent) {
  auto model = dataModel_.lock();
  return showcaseItemsForItems(items, model ? model->unshadedRange() : LayerRange{}, intent);
}

}  // namespace kavrell
