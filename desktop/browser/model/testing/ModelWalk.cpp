/*
 * Loads a tree of browser containers and turns what they show into an ArchiveListing. Each
 * container is asked to load, then waitUntilLoaded drains the main queue until it has, and its
 * loaded children supply the containers to open next. walk converts nodes through itemOf and
 * kindOf only after that loop ends, while findFolder stops at its first match. Both set one
 * deadline for the whole call, not one per container.
 */
#include "desktop/browser/model/testing/ModelWalk.h"

#include <thread>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "platform/Dispatch.h"

namespace kavrell::testing {

// The load state is tested before the model and the deadline, so a container that has loaded gives
// true even when the time is up.
bool ModelWalk::waitUntilLoaded(ItemBrowserContainer& container, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    drainMainQueue();
    if (container.childLoadState() == ItemBrowserContainer::kLoaded) return true;
    auto model = container.dataModel();
    if (!model || !model->isOpen()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ModelWalk::kindOf(const ItemBrowserNode& node) {
  const std::string name = node.className();
  if (name == "ItemBrowserOwner") return "owner";
  if (name == "ItemBrowserVolume") return "volume";
  if (name == "ItemBrowserFolder" || name == "ItemBrowserPackage") return node.isStrut() ? "placeholder" : "directory";
  if (name == "ItemBrowserFile") return "file";
  // A class not named above keeps its own name as kind, so it stands out in a comparison.
  return name;
}

ListedItem ModelWalk::itemOf(const ItemBrowserNode& node) {
  ListedItem item;
  item.kind = kindOf(node);
  item.name = node.name();
  const int64_t size = node.aggregateSize();
  if (size >= 0) item.size = size;
  item.deleted = node.isDeleted();
  item.excluded = node.isExcluded();
  return item;
}

std::shared_ptr<ItemBrowserContainer> ModelWalk::findFolder(const std::shared_ptr<ItemBrowserContainer>& top,
                                                            const std::string& name) const {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  std::vector<std::shared_ptr<ItemBrowserContainer>> level = {top};
  while (!level.empty()) {
    std::vector<std::shared_ptr<ItemBrowserContainer>> next;
    for (const auto& container : level) {
      container->loadChildrenWaiting(container->loadWait());
      // A timeout or a closed model also gives nullptr, which the caller cannot tell from a name
      // that was not found.
      if (!waitUntilLoaded(*container, deadline)) return nullptr;
      for (const auto& child : container->loadedChildNodes()) {
        auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child);
        if (!sub) continue;
        if (sub->name() == name && kindOf(*sub) == "directory") return sub;
        next.push_back(sub);
      }
    }
    level = std::move(next);
  }
  return nullptr;
}

ModelWalkResult ModelWalk::walk(const std::shared_ptr<ItemBrowserContainer>& top) const {
  ModelWalkResult result;
  if (!top) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  // Taken from the back, so the walk goes depth first; the listing is keyed by path and sorted, so
  // this order does not show in it.
  std::vector<std::shared_ptr<ItemBrowserContainer>> pending = {top};
  std::vector<std::pair<std::string, std::shared_ptr<ItemBrowserContainer>>> opened;
  while (!pending.empty()) {
    auto container = pending.back();
    pending.pop_back();
    container->loadChildrenWaiting(container->loadWait());
    if (!waitUntilLoaded(*container, deadline)) {
      // A model that is still open means the deadline passed. The containers loaded before the
      // break are still listed, so the listing may be partial when either flag is set.
      auto model = container->dataModel();
      (model && model->isOpen() ? result.timedOut : result.closed) = true;
      break;
    }
    ++result.containers;
    opened.emplace_back(container == top && container->isRoot() && container->className() == "ItemBrowserRoot"
                            ? std::string()
                            : container->compositePath(),
                        container);
    for (const auto& child : container->loadedChildNodes()) {
      if (auto sub = std::dynamic_pointer_cast<ItemBrowserContainer>(child)) pending.push_back(sub);
    }
  }
  // Sizes are read once the whole tree has loaded: a folder's size needs the details of
  // everything below it.
  for (const auto& [path, container] : opened) {
    std::vector<ListedItem> items;
    for (const auto& child : container->loadedChildNodes()) items.push_back(itemOf(*child));
    result.listing.addFolder(path, std::move(items));
  }
  return result;
}

}  // namespace kavrell::testing
