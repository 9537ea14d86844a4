/*
 * Finds a column key by exact, case-sensitive comparison in a fixed table, so "Name" falls through
 * to -1.
 */
#include "desktop/browser/model/SortOrderForKey.h"

#include <array>
#include <utility>

namespace kavrell {

int32_t SortOrderForKey(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, int32_t>, 6> kOrders{{
      {"name", 0}, {"mod", 1}, {"create", 2}, {"capture", 3}, {"kind", 4}, {"size", 5}}};
  for (const auto& [name, order] : kOrders) {
    if (name == key) return order;
  }
  return -1;
}

}  // namespace kavrell
