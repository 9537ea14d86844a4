/*
 * Checks that column order, visibility and widths written by tableViewState come back through
 * restoreTableViewState, and that a partly unusable state still restores what it can. The restore
 * sees the table only through the TableColumnTarget interface, which a plain vector of columns
 * implements here. Each test builds a state, sets the columns in a different order, restores, and
 * then reads the vector directly.
 */
#include "desktop/shell/model/TableViewState.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavrell {
namespace {

struct Column {
  std::string id;
  bool hidden = false;
  // Columns built from an id alone get this width, so a width of 100 after a restore means that
  // the restore did not set it.
  double width = 100;
};

class StandInTable : public TableColumnTarget {
 public:
  std::vector<Column> columns;
  std::vector<std::string> ignoredKeys;

  std::optional<size_t> indexOfColumn(const std::string& id) const override {
    auto it = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.id == id; });
    if (it == columns.end()) return std::nullopt;
    return size_t(it - columns.begin());
  }
  // The column is taken out before it is put back, so `to` counts positions in the finished order:
  // moving 2 to 0 in name, size, date gives date, name, size. Both indexes must be below the
  // number of columns.
  void moveColumn(size_t from, size_t to) override {
    Column moved = columns[from];
    columns.erase(columns.begin() + long(from));
    columns.insert(columns.begin() + long(to), moved);
  }
  void setColumnValue(size_t index, const std::string& key, const PlistValue& value) override {
    if (key == "hidden")
      columns[index].hidden = value.boolValue();
    else if (key == "width")
      columns[index].width = value.realValue();
    else
      ignoredKeys.push_back(key);
  }
  std::vector<std::string> order() const {
    std::vector<std::string> ids;
    for (const auto& c : columns) ids.push_back(c.id);
    return ids;
  }
};

TEST(TableViewState, RoundTripsOrderVisibilityAndWidths) {
  PlistValue state = tableViewState({{"date", false, 120}, {"name", true, 200}, {"size", false, 80}});
  StandInTable table;
  table.columns = {{"name"}, {"size"}, {"date"}};
  restoreTableViewState(state, table);
  EXPECT_EQ(table.order(), (std::vector<std::string>{"date", "name", "size"}));
  EXPECT_TRUE(table.columns[1].hidden);
  EXPECT_EQ(table.columns[0].width, 120);
  EXPECT_EQ(table.columns[2].width, 80);
}

TEST(TableViewState, ARemovedColumnLeavesNoGap) {
  // Of five stored entries, one is no dictionary and one names a column that the table lacks.
  // Positions count only the columns found: "size" is entry 3 but lands at 1, and "name" is entry
  // 4, which would be past the end of a four-column table, but lands at 2.
  PlistValue state = PlistDictionary{
      {"columns", PlistArray{PlistDictionary{{"id", "kind"}, {"width", 10}}, "not an entry",
                             PlistDictionary{{"id", "gone"}, {"width", 50}},
                             PlistDictionary{{"id", "size"}, {"width", 60}, {"sortKey", "x"}},
                             PlistDictionary{{"id", "name"}, {"width", 70}}}}};
  StandInTable table;
  table.columns = {{"name"}, {"size"}, {"kind"}, {"date"}};
  restoreTableViewState(state, table);
  EXPECT_EQ(table.order(), (std::vector<std::string>{"kind", "size", "name", "date"}));
  EXPECT_EQ(table.columns[1].width, 60);
  EXPECT_EQ(table.columns[2].width, 70);
  EXPECT_EQ(table.columns[3].width, 100);  // not named: untouched, after the others
  // The exact match also shows that "id" serves only to find the column and is not passed on as a
  // value.
  EXPECT_EQ(table.ignoredKeys, std::vector<std::string>{"sortKey"});

  restoreTableViewState(PlistValue("garbage"), table);  // not a table state: nothing
  EXPECT_EQ(table.order(), (std::vector<std::string>{"kind", "size", "name", "date"}));
}

}  // namespace
}  // namespace kavrell
