// ItemAttributeNames: the names of one item's extended attributes, listed once through
// its folder's descriptor. A walk asks it before it looks up attributes of its own (the
// capture preferences, the backup exclusion): almost no item carries them, so one
// listing in one step from the folder answers both look-ups for most items, where each
// look-up by itself would walk the item's path.
//
// Threads: a value; read on the walking thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrell {

class CatalogProcessor;
class WBFileInfo;

class ItemAttributeNames {
 public:
  // The attribute whose value "false" keeps an item out of backups (the one
  // WBFileInfo::isExcludedFromBackup reads).
  static constexpr const char* kExcludedFromBackup = "user.xdg.robots.backup";

  // The names of `item`, one of the folder `processor` walks (reached through the
  // folder's descriptor while the walk holds it, else by the item's path).
  static ItemAttributeNames of(const CatalogProcessor& processor, const WBFileInfo& item);
  // Names known to be these; for tests and callers that listed them already.
  explicit ItemAttributeNames(std::optional<std::vector<std::string>> names) : names_(std::move(names)) {}

  // False only when the names were listed and `attribute` is not among them: a listing
  // that failed leaves every look-up to be made, as without the listing.
  bool mayHave(const std::string& attribute) const;
  // Whether the names were listed and there are none.
  bool knownEmpty() const { return names_ && names_->empty(); }

 private:
  std::optional<std::vector<std::string>> names_;
};

}  // namespace kavrell
