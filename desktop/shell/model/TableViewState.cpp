/*
 * Saves a table's columns as a property list and restores them by walking the stored entries while
 * filling the table from the left.
 */
#include "desktop/shell/model/TableViewState.h"

namespace kavrell {

PlistValue tableViewState(const std::vector<TableColumnState>& columns) {
  PlistArray entries;
  for (const auto& column : columns)
    entries.emplace_back(PlistDictionary{{"id", column.id}, {"hidden", column.hidden}, {"width", column.width}});
  return PlistDictionary{{"columns", std::move(entries)}};
}

void restoreTableViewState(const PlistValue& state, TableColumnTarget& table) {
  const auto* entries = state["columns"].array();
  if (!entries) return;
  size_t target = 0;
  for (const auto& entry : *entries) {
    const auto* dict = entry.dictionary();
    const auto* id = entry["id"].string();
    // Skipped entries leave target alone, so the next known column takes that position.
    if (!dict || !id) continue;
    auto index = table.indexOfColumn(*id);
    if (!index) continue;
    // Positions before target are already settled; after a move the column's values must go to its
    // new index.
    if (*index > target) {
      table.moveColumn(*index, target);
      index = target;
    }
    for (const auto& [key, value] : *dict)
      if (key != "id") table.setColumnValue(*index, key, value);
    ++target;
  }
}

}  // namespace kavrell
