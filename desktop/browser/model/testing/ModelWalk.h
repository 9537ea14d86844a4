// ModelWalk: opens every container of a browser model's tree the way the item views
// do (loadChildrenWaiting on the main thread, then the main queue drained by hand until
// the "Collating…" placeholder has given way) and answers what the model shows, keyed
// like the program's listing (ArchiveListing) so the two can be compared: each
// container's visible children under the container's composite path (the top under "").
//
// Kinds: owners "owner", volumes "volume", folders "directory" (or "placeholder" for a
// strut), files "file". Sizes are the nodes' aggregate sizes (none for -1); the marks
// are isDeleted and isExcluded.
//
// A walk never waits without bound: past `limit` it stops and says so (timedOut), so a
// hang shows as a failed expectation instead of a stuck test. Main thread only.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/browser/model/testing/ArchiveListing.h"

namespace kavrell {
class ItemBrowserContainer;
class ItemBrowserNode;
}  // namespace kavrell

namespace kavrell::testing {

struct ModelWalkResult {
  ArchiveListing listing;
  size_t containers = 0;  // containers opened
  bool timedOut = false;  // the limit passed before every container had loaded
  bool closed = false;    // the model closed under the walk
};

class ModelWalk {
 public:
  explicit ModelWalk(std::chrono::milliseconds limit = std::chrono::minutes(2)) : limit_(limit) {}

  // Opens `top` and everything below it.
  ModelWalkResult walk(const std::shared_ptr<ItemBrowserContainer>& top) const;
  // Waits (draining the main queue) until the container has loaded; false when the
  // deadline passed or its model closed first.
  static bool waitUntilLoaded(ItemBrowserContainer& container, std::chrono::steady_clock::time_point deadline);
  // The first captured folder (not a strut) named `name` below `top`, breadth first,
  // loading the containers on the way but not the one found; nullptr when none.
  std::shared_ptr<ItemBrowserContainer> findFolder(const std::shared_ptr<ItemBrowserContainer>& top,
                                                   const std::string& name) const;
  // The kind word of a node as the program's listing names it.
  static std::string kindOf(const ItemBrowserNode& node);
  // A node as a listed item.
  static ListedItem itemOf(const ItemBrowserNode& node);

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace kavrell::testing
