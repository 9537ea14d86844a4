/*
 * Checks the key table against the criteria's named constants, so that renumbering one side alone
 * fails.
 */
#include "desktop/browser/model/SortOrderForKey.h"

#include <gtest/gtest.h>

#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {
namespace {

TEST(SortOrderForKeyTest, ColumnKeysNameTheCriteriaSortOrders) {
  // The last rows must miss: "sizes" begins with "size", so a prefix match would fail here.
  const std::pair<const char*, int32_t> table[] = {
      {"name", kSortByName}, {"mod", kSortByModificationDate}, {"create", kSortByCreationDate},
      {"capture", kSortByCaptureDate}, {"kind", kSortByKind}, {"size", kSortBySize},
      {"Name", -1}, {"", -1}, {"modifyDate", -1}, {"sizes", -1},
  };
  for (const auto& [key, order] : table) EXPECT_EQ(SortOrderForKey(key), order) << key;
}

}  // namespace
}  // namespace kavrell
