// MinimalItemArray: the specific items an exclusion definition leaves out, kept sorted
// by path (plain byte order) and free of redundancy: no item is listed together with a
// folder on the same volume that already contains it. Edits post "MinimalItemArrayChanged"
// on the default notification center with the list as object.
//
// Keyed archive: "paths", an array of path objects (class "WBPath", key "path"); the
// legacy "items" (path strings and file URLs) is read when "paths" is missing.
//
// Ownership and threads: shared; edited on one thread at a time, and observers are
// called on the editing thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/WBPath.h"
#include "platform/KeyedArchiver.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"

namespace kavrell {

class MinimalItemArray : public PlistObject, public std::enable_shared_from_this<MinimalItemArray> {
 public:
  static constexpr const char* kClassName = "MinimalItemArray";
  static constexpr const char* kChangedNotification = "MinimalItemArrayChanged";
  using IndexSet = std::set<size_t>;

  MinimalItemArray() = default;
  // The list as given: neither sorted nor reduced.
  explicit MinimalItemArray(std::vector<WBPathRef> paths) : paths_(std::move(paths)) {}
  std::shared_ptr<MinimalItemArray> copy() const { return std::make_shared<MinimalItemArray>(paths_); }

  bool significant() const { return !paths_.empty(); }
  size_t count() const { return paths_.size(); }
  const WBPathRef& pathAtIndex(size_t index) const { return paths_.at(index); }
  const std::vector<WBPathRef>& paths() const { return paths_; }
  // Replaces the list (the argument may be this list's own paths()).
  void setPaths(std::vector<WBPathRef> paths);
  std::vector<std::string> stringPaths() const;

  // Indexes of the items that contain one of the paths (the highest such item for each).
  IndexSet indexesOfItemsContainingPaths(const std::vector<WBPathRef>& paths) const;
  // Indexes, in the given list, of the paths some item contains.
  IndexSet indexesOfContainedItems(const std::vector<WBPathRef>& paths) const;
  // Indexes of the items equal to one of the paths.
  IndexSet indexesOfItemsMatching(const std::vector<WBPathRef>& paths) const;

  // Path strings and file URLs.
  void addURLs(const PlistArray& items);
  void addPath(const WBPathRef& path) { addPaths({path}); }
  void addPaths(const std::vector<WBPathRef>& paths);
  void removeItems(const IndexSet& indexes);
  void removeAllItems();
  // Renews bookmark-backed paths; sets the list again when any changed.
  void refreshPaths();

  NotificationCenter::Observer addChangeObserver(std::function<void()> observer);
  void removeChangeObserver(NotificationCenter::Observer observer);

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  bool isEqual(const PlistObject& other) const override;

  // The archived form of one path (class "WBPath"); registered with the definitions.
  static PlistValue archivedPath(const WBPathRef& path);
  static PlistObjectRef decodePath(KeyedUnarchiver& coder);

 private:
  void postChanged();
  std::vector<WBPathRef> paths_;
};

}  // namespace kavrell
