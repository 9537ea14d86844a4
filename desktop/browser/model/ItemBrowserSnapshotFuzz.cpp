// Fuzz target: an archived item-view snapshot. Any input must be either refused (an
// exception) or give a snapshot that archives again to an equal snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "desktop/browser/model/ItemBrowserSnapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  PlistData bytes(data, data + size);
  ItemBrowserSnapshotRef snapshot;
  try {
    snapshot = ItemBrowserSnapshot::unarchived(bytes);
  } catch (const std::exception&) {
    return 0;
  }
  auto again = ItemBrowserSnapshot::unarchived(ItemBrowserSnapshot::archivedData(*snapshot));
  if (!again || !again->isEqual(*snapshot) || again->className() != snapshot->className()) {
    std::fprintf(stderr, "snapshot changed by archiving again: %s\n", snapshot->description().c_str());
    std::abort();
  }
  return 0;
}
