// ToolbarTable: a window's toolbar described as a constant table of rows (identifier,
// label, palette label, tool tip, image name, action name, tag, in the default
// toolbar), and the toolbar items built from it. The views turn an item into a button
// (textured, borderless, image only, scaled down proportionally, no focus ring) with a
// menu form of the same title, action, target and tag.
//
// Ownership and threads: tables are constants; a ToolbarItemCache belongs to the window
// that passes it, and every call runs on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

struct ToolbarTableRow {
  std::string identifier;
  std::string label;
  std::string paletteLabel;
  std::string toolTip;
  std::string imageName;
  std::string action;
  long tag = 0;
  bool inDefaultToolbar = false;
};

using ToolbarTable = std::vector<ToolbarTableRow>;

// The receiver of an item's action, as the item knows it.
class ToolbarTarget {
 public:
  virtual ~ToolbarTarget() = default;
  virtual bool respondsToAction(const std::string& action) const = 0;
  // Whether the item with this action and tag is enabled now.
  virtual bool validateItem(const std::string& action, long tag) const = 0;
};

struct ButtonToolbarItem {
  std::string identifier;
  std::string label;
  std::string paletteLabel;
  std::string toolTip;
  std::string imageName;
  std::string action;
  long tag = 0;
  // Null: the action goes to the first responder.
  std::shared_ptr<ToolbarTarget> target;
  bool enabled = true;

  // Enabled when there is a receiver for the action (found by `receiverFor`, given the
  // item's target) and it validates the item.
  void validate(const std::function<std::shared_ptr<ToolbarTarget>(const std::string& action,
                                                                   const std::shared_ptr<ToolbarTarget>& target)>&
                    receiverFor);
};

// The items a window has made, by identifier.
using ToolbarItemCache = std::map<std::string, std::shared_ptr<ButtonToolbarItem>>;

// The item of the identifier (the cached one when there is one), made from its row;
// none when the table has no such row. A target that does not answer the row's
// action is dropped, so the action goes to the first responder.
std::shared_ptr<ButtonToolbarItem> ButtonToolbarItemFromTable(const ToolbarTable& table, const std::string& identifier,
                                                              ToolbarItemCache* cache,
                                                              std::shared_ptr<ToolbarTarget> target);

// The identifiers of the rows in order; with defaultOnly, those of the default toolbar.
std::vector<std::string> ToolbarItemIdentifiersFromTable(const ToolbarTable& table, bool defaultOnly);

}  // namespace kavrell
