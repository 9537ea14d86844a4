// Fuzz target: an archived item-view snapshot. Any input must be either refused (an
// exception) or give a snapshot that archives again to the same archive.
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
  // Compared as archives: an identifier may hold a NaN, never equal to itself.
  PlistData archived = ItemBrowserSnapshot::archivedData(*snapshot);
  auto again = ItemBrowserSnapshot::unarchived(archived);
  if (!again || again->className() != snapshot->className() || ItemBrowserSnapshot::archivedData(*again) != archived) {
    std::fprintf(stderr, "snapshot changed by archiving again: %s\n", snapshot->description().c_str());
    std::abort();
  }
  return 0;
}
