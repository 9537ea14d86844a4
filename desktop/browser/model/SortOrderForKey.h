#pragma once

#include <cstdint>
#include <string_view>

namespace kavrell {

// The list view names its sortable columns by short keys; this maps such a key to the
// criteria's sort order: "name" 0, "mod" 1, "create" 2, "capture" 3, "kind" 4, "size" 5.
// Any other key answers -1 (no sort order: the view leaves the criteria as they are).
int32_t SortOrderForKey(std::string_view key);

}  // namespace kavrell
