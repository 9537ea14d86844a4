/*
 * Builds toolbar items from the rows of a constant table and decides whether an item is enabled.
 * An item is looked up in the caller's cache first, then made from its row and stored there, so a
 * window with a cache keeps one item per identifier. Validation comes later, on the finished item,
 * and uses the action, tag and target copied into it.
 */
#include "desktop/shell/model/ToolbarTable.h"

#include <utility>

namespace kavrell {

void ButtonToolbarItem::validate(
    const std::function<std::shared_ptr<ToolbarTarget>(const std::string&, const std::shared_ptr<ToolbarTarget>&)>&
        receiverFor) {
  const auto receiver = receiverFor(action, target);
  enabled = receiver && receiver->validateItem(action, tag);
}

std::shared_ptr<ButtonToolbarItem> ButtonToolbarItemFromTable(const ToolbarTable& table, const std::string& identifier,
                                                              ToolbarItemCache* cache,
                                                              std::shared_ptr<ToolbarTarget> target) {
  // A cached item is returned before the table or `target` is looked at, so it keeps the target it
  // was made with.
  if (cache) {
    auto found = cache->find(identifier);
    if (found != cache->end()) return found->second;
  }
  const ToolbarTableRow* row = nullptr;
  // The first matching row wins when an identifier occurs twice.
  for (const auto& candidate : table)
    if (candidate.identifier == identifier) {
      row = &candidate;
      break;
    }
  if (!row) return nullptr;
  auto item = std::make_shared<ButtonToolbarItem>();
  item->identifier = row->identifier;
  item->label = row->label;
  item->paletteLabel = row->paletteLabel;
  item->toolTip = row->toolTip;
  item->imageName = row->imageName;
  item->action = row->action;
  item->tag = row->tag;
  if (target && target->respondsToAction(row->action)) item->target = std::move(target);
  // Reached only when a row was found, so an unknown identifier leaves no null entry in the cache.
  if (cache) (*cache)[identifier] = item;
  return item;
}

std::vector<std::string> ToolbarItemIdentifiersFromTable(const ToolbarTable& table, bool defaultOnly) {
  std::vector<std::string> identifiers;
  for (const auto& row : table)
    if (!defaultOnly || row.inDefaultToolbar) identifiers.push_back(row.identifier);
  return identifiers;
}

}  // namespace kavrell
