// TableViewState: the state a table keeps of its columns: {"columns": [{"id", "hidden",
// "width"}, ...]} in the table's column order, and how it is put back: columns are
// brought into the stored order and given the stored values; columns the table no
// longer has are skipped, columns the state does not name stay after the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

struct TableColumnState {
  std::string id;
  bool hidden = false;
  double width = 0;
};

// The table as the restore sees it; the views adapt their table.
class TableColumnTarget {
 public:
  virtual ~TableColumnTarget() = default;
  virtual std::optional<size_t> indexOfColumn(const std::string& id) const = 0;
  virtual void moveColumn(size_t from, size_t to) = 0;
  // Sets one stored value ("hidden", "width", or another key, which the target may
  // ignore) on the column at that index.
  virtual void setColumnValue(size_t index, const std::string& key, const PlistValue& value) = 0;
};

PlistValue tableViewState(const std::vector<TableColumnState>& columns);
void restoreTableViewState(const PlistValue& state, TableColumnTarget& table);

}  // namespace kavrell
