// RepositoryViewCriteria: what an archive window shows — which layers, which kinds of
// items, the sort order, whether timelines show, and the name search. One object per
// archive window. Every change posts "RepositoryViewCriteriaDidChange" on the default
// center (object: the criteria's address) with {"Old": a copy of the state before}, so
// each observer can tell what kind of change it was (the comparisons below).
//
// Search ranges are in UTF-16 code units of the name (what the views' text layout
// counts); a byte of a name that is not well-formed UTF-8 counts as one unit.
//
// Threads: setters, notifications and the key-value announcements belong to the main
// thread. The const queries (matching, filters, comparisons, sort descriptors) touch no
// mutable state, so a copy that nobody changes (the search scanner's) may be used from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/model/VisualStatePreserving.h"
#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"

namespace kavrell {

class LayerContainerNode;
class LayerFileInfo;
struct PreparedSearchWord;

inline constexpr const char* kRepositoryViewCriteriaDidChangeNotification = "RepositoryViewCriteriaDidChange";

// Sort orders and search modes.
enum RepositorySortOrder : int32_t {
  kSortByName = 0,
  kSortByModificationDate = 1,
  kSortByCreationDate = 2,
  kSortByCaptureDate = 3,
  kSortByKind = 4,
  kSortBySize = 5,
};
enum RepositorySearchMode : int32_t {
  kSearchWholeString = 0,
  kSearchAllWords = 1,
  kSearchAnyWord = 2,
};

// A range of a name, in UTF-16 code units.
struct TextRange {
  size_t location = 0;
  size_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// One key of an item ordering. "displayName" compares in the file manager's name order
// (finderLikeCompare); every other key by the value's own order (numbers by value,
// dates by time, texts by code point; a missing value first).
struct ItemSortDescriptor {
  std::string key;
  bool ascending = true;
  bool operator==(const ItemSortDescriptor&) const = default;

  // -1, 0 or 1, already turned round when descending.
  int compare(const PlistValue& a, const PlistValue& b) const;
  // Whether this key orders names, which a long sort compares through collation keys
  // (finderLikeSortKey) made once per item.
  bool comparesNames() const;
  // compare of two names through their collation keys.
  int compareNames(std::string_view a, std::string_view keyOfA, std::string_view b, std::string_view keyOfB) const;
};

class RepositoryViewCriteria : public KeyValueObservable, public WBVisualStatePreserving, public PlistObject {
 public:
  static constexpr const char* kClassName = "RepositoryViewCriteria";

  // Every field at its default; the old state is a copy of that.
  RepositoryViewCriteria();
  ~RepositoryViewCriteria() override;

  // A new object with every field but the old state (which the copy has none of).
  std::shared_ptr<RepositoryViewCriteria> copy() const;

  // ---- Fields ----
  bool showAllLayers() const { return f_.showAllLayers; }
  bool showExcludedItems() const { return f_.showExcludedItems; }
  bool showDeletedItems() const { return f_.showDeletedItems; }
  bool showInvisibleItems() const { return f_.showInvisibleItems; }
  bool showPackageContents() const { return f_.showPackageContents; }
  bool showTimelines() const { return f_.showTimelines; }
  int32_t sortOrder() const { return f_.sortOrder; }
  bool reverseOrder() const { return f_.reverseOrder; }
  const std::string& searchString() const { return f_.searchString; }
  int32_t searchMode() const { return f_.searchMode; }
  bool searchCaseSensitive() const { return f_.searchCaseSensitive; }
  bool showOnlyHot() const { return f_.showOnlyHot; }
  bool hideTimelinesWhenSearching() const { return f_.hideTimelinesWhenSearching; }
  // The non-empty whitespace-separated words of the search string; none when not searching.
  const std::optional<std::vector<std::string>>& searchWords() const { return f_.searchWords; }
  bool filteringChange() const { return f_.filteringChange; }
  // The state at the latest notification (nullptr after needsReevaluation).
  std::shared_ptr<const RepositoryViewCriteria> oldCriteria() const { return oldCriteria_; }

  // Each setter stores and notifies only when the value differs.
  void setShowAllLayers(bool value);
  void setShowExcludedItems(bool value);
  void setShowDeletedItems(bool value);
  void setShowInvisibleItems(bool value);
  void setShowPackageContents(bool value);
  void setShowTimelines(bool value);
  void setSortOrder(int32_t value);
  void setReverseOrder(bool value);
  void setSearchMode(int32_t value);
  void setSearchCaseSensitive(bool value);
  void setShowOnlyHot(bool value);
  void setHideTimelinesWhenSearching(bool value);
  // Sort order and reverseOrder = !acending, one notification when either differs.
  void setSortOrder(int32_t order, bool acending);
  // Trims white space at both ends; notifies when the trimmed text differs.
  void setSearchString(std::string_view text);

  bool isSearching() const { return !f_.searchString.empty(); }
  bool showingTimeslines() const { return f_.showTimelines && !(isSearching() && f_.hideTimelinesWhenSearching); }

  // ---- Sorting ----
  std::vector<ItemSortDescriptor> sortDescriptors() const;
  // Strict weak order over the descriptors, values read by valueForKey(item, key).
  template <class Item, class ValueForKey>
  static bool orderedBefore(const std::vector<ItemSortDescriptor>& descriptors, const Item& a, const Item& b,
                            ValueForKey&& valueForKey) {
    for (const auto& descriptor : descriptors) {
      int order = descriptor.compare(valueForKey(a, descriptor.key), valueForKey(b, descriptor.key));
      if (order != 0) return order < 0;
    }
    return false;
  }
  // The same order over observable items, values read through their key-path registry.
  std::function<bool(const KeyValueObservable&, const KeyValueObservable&)> sortComparator() const;

  // ---- Search ----
  bool searchMatches(std::string_view name) const;
  // Fills ranges (when given) with the matching ranges: the whole string's, or one per
  // found word in word order; cleared when the name does not match.
  bool searchMatches(std::string_view name, std::vector<TextRange>* ranges) const;

  // ---- Item-kind filters (node details are resolved as needed) ----
  bool shouldDisplayContainer(LayerContainerNode& node) const;
  bool shouldDisplayFile(LayerFileInfo& entry) const;
  bool shouldDisplayContentsOf(LayerContainerNode& node) const;

  // ---- Stored state ----
  // Eleven keys the window's view state keeps (neither sort order nor search string).
  PlistValue persistentViewState() const;
  // Anything but a dictionary is ignored; missing keys read as NO/0; then notifies.
  void setPersistentViewState(const PlistValue& state);
  // Ten keys (neither excluded nor deleted items).
  PlistDictionary properties() const;
  // Ignored unless a dictionary; takes the old state without notifying.
  void setProperties(const PlistValue& properties);

  // ---- Change protocol ----
  void fireDidChangeNotification();
  void pushOldCriteria();
  // The next notification carries no "Old": observers rebuild everything.
  void needsReevaluation();
  // The next item-filtering comparison against the old state reports a difference.
  void forceFilteringCriteriaChange();
  // Receiver = new state, argument = old; nullptr is never equal.
  bool isItemFilteringEqualToCriteria(const RepositoryViewCriteria* old) const;
  bool isSortOrderEqualToCriteria(const RepositoryViewCriteria* old) const;
  bool isSearchEqualToCriteria(const RepositoryViewCriteria* old) const;

  // The "Old" criteria a change notification carries; nullptr when none.
  static std::shared_ptr<const RepositoryViewCriteria> oldCriteriaOf(const Notification& notification);

  // ---- Key-value coding and the object protocol ----
  static const KeyPathRegistry& criteriaKeyPathRegistry();
  const KeyPathRegistry& keyPathRegistry() const override { return criteriaKeyPathRegistry(); }
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;

 private:
  struct Fields {
    bool showAllLayers = false;
    bool showExcludedItems = false;
    bool showDeletedItems = false;
    bool showInvisibleItems = false;
    bool showPackageContents = false;
    bool showTimelines = true;
    int32_t sortOrder = 0;
    bool reverseOrder = false;
    std::string searchString;
    int32_t searchMode = 0;
    bool searchCaseSensitive = false;
    bool showOnlyHot = false;
    bool hideTimelinesWhenSearching = false;
    std::optional<std::vector<std::string>> searchWords;
    bool filteringChange = false;
    // The search string and words in the matching form (shared by copies, never changed).
    std::shared_ptr<const std::vector<PreparedSearchWord>> preparedWords;
    std::shared_ptr<const PreparedSearchWord> preparedString;
  };

 public:
  // For copy() only (Fields is private): the fields without an old state.
  struct CopyTag {};
  RepositoryViewCriteria(CopyTag, const Fields& fields);

 private:
  // Stores the fields, announcing each key that changes; no criteria notification.
  void assign(const Fields& fields);
  // assign, then notify when anything changed.
  void change(const Fields& fields);
  std::optional<TextRange> find(std::string_view name, const PreparedSearchWord& word) const;

  Fields f_;
  std::shared_ptr<RepositoryViewCriteria> oldCriteria_;
};

using RepositoryViewCriteriaRef = std::shared_ptr<RepositoryViewCriteria>;

}  // namespace kavrell
