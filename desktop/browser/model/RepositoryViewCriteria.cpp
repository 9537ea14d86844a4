/*
 * Keeps the settings of a browser view (what is shown, the sort order, the search) and applies
 * them to sorting, name matching and filtering. The setters build a changed copy of the fields and
 * hand it to assign(), which announces the keys that differ; a notification then carries the
 * previous state under "Old". A receiver can pass that state to the comparison methods to learn
 * whether filtering, sorting or searching changed. oldCriteria_ is the snapshot behind this and
 * has to be renewed with each notification, whereas setProperties() renews it without posting one.
 */
#include "desktop/browser/model/RepositoryViewCriteria.h"

#include <unicode/uchar.h>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "desktop/browser/model/SearchTextMatching.h"
#include "foundation/NameComparison.h"
#include "platform/KeyedArchiver.h"
#include "platform/Utf8.h"

namespace kavrell {
namespace {

// Values under this key are ordered by the Finder-like name comparison; those under other keys go
// through compareValues().
constexpr const char* kDisplayNameKey = "displayName";

// Unicode white space (spaces of every width, tabs, line breaks): the length of the
// white-space character at `at`, or 0.
size_t spaceLengthAt(std::string_view text, size_t at) {
  uint32_t codePoint = 0;
  size_t length = utf8CharacterLength(text, at, &codePoint);
  // A length of 0 means no well-formed character starts here, so the code point is not classified.
  return length != 0 && u_isUWhiteSpace(UChar32(codePoint)) ? length : 0;
}

// The pieces of text between runs of white space (a malformed byte is no space).
std::vector<std::string_view> piecesOf(std::string_view text) {
  // The pieces are views into text and are valid only as long as its buffer. " a  bc " gives "a"
  // and "bc"; empty or blank text gives no pieces.
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    size_t space = spaceLengthAt(text, at);
    if (space != 0) {
      at += space;
      continue;
    }
    size_t end = at;
    while (end < text.size() && spaceLengthAt(text, end) == 0) {
      size_t length = utf8CharacterLength(text, end);
      // A malformed byte has length 0 and is stepped over as one byte of the piece; without that
      // the loop would never end.
      end += length == 0 ? 1 : length;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// Cuts from the start of the first piece to the end of the last, so inner white space stays as it
// was: "  a  b " is cut from 2 to 6 and gives "a  b". The result is a view into text.
std::string_view trimmed(std::string_view text) {
  auto pieces = piecesOf(text);
  if (pieces.empty()) return {};
  size_t begin = size_t(pieces.front().data() - text.data());
  size_t end = size_t(pieces.back().data() + pieces.back().size() - text.data());
  return text.substr(begin, end - begin);
}

// Copies each piece, because the words are kept in the fields long after the caller's text may be
// gone.
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  for (auto piece : piecesOf(text)) words.emplace_back(piece);
  return words;
}

// Needs only operator< of the type, and gives -1, 0 or 1, so the result can be negated for
// descending order.
template <class T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareValues(const PlistValue& a, const PlistValue& b) {
  // A missing value sorts before a present one, and two missing values are equal.
  if (a.isNone() || b.isNone()) return threeWay(!a.isNone(), !b.isNone());
  if (a.isNumber() && b.isNumber()) {
    // Integers are compared as integers only when neither side is Real or Unsigned; otherwise both
    // sides go through realValue(), so that mixed number kinds still have an order.
    bool integral = a.kind() != PlistValue::Kind::Real && b.kind() != PlistValue::Kind::Real &&
                    a.kind() != PlistValue::Kind::Unsigned && b.kind() != PlistValue::Kind::Unsigned;
    return integral ? threeWay(a.intValue(), b.intValue()) : threeWay(a.realValue(), b.realValue());
  }
  if (a.date() && b.date()) return threeWay(*a.date(), *b.date());
  if (a.string() && b.string()) return threeWay(*a.string(), *b.string());
  // Values of unlike kinds, such as a date and a string, have no natural order; the order of their
  // kinds at least gives the same answer each time.
  return threeWay(int(a.kind()), int(b.kind()));
}

// The display information of an item; nullptr when it has no metadata.
std::shared_ptr<DisplayInfo> displayInfoOf(const std::shared_ptr<Metadata>& metadata) {
  return metadata ? metadata->displayInfo() : nullptr;
}

// Returns null when the details, the metadata or the display information is missing. The filters
// below take null to mean neither invisible nor a package.
std::shared_ptr<DisplayInfo> resolvedDisplayInfo(LayerContainerNode& node) {
  auto details = node.resolvedDetails();
  return details ? displayInfoOf(details->metadata()) : nullptr;
}

}  // namespace

int ItemSortDescriptor::compare(const PlistValue& a, const PlistValue& b) const {
  int order = 0;
  // Both values must be strings for the name comparison; an item without a name falls through to
  // compareValues() and comes first.
  if (key == kDisplayNameKey && a.string() && b.string())
    order = finderLikeCompare(*a.string(), *b.string());
  else
    order = compareValues(a, b);
  // Negating reverses the whole order, so items with a missing value come last when descending.
  return ascending ? order : -order;
}

// Tells a sorter whether compareNames() may stand in for compare() with this descriptor.
bool ItemSortDescriptor::comparesNames() const { return key == kDisplayNameKey; }

int ItemSortDescriptor::compareNames(std::string_view a, std::string_view keyOfA, std::string_view b,
                                     std::string_view keyOfB) const {
  // Takes a key along with each name for the keyed comparison. The direction has to be applied as
  // in compare(), or the two ways of sorting would disagree.
  int order = finderLikeCompareKeyed(a, keyOfA, b, keyOfB);
  return ascending ? order : -order;
}

// The first snapshot holds the defaults, so even the first change has an "Old" to report. copy()
// uses the tagged constructor, which takes no snapshot; if it used this one, construction would
// never end.
RepositoryViewCriteria::RepositoryViewCriteria() { oldCriteria_ = copy(); }

// Takes over the fields but neither the observers nor the snapshot of the source. The prepared
// search words are held by shared pointer and are therefore shared between copies, so they must
// not be altered once set.
RepositoryViewCriteria::RepositoryViewCriteria(CopyTag, const Fields& fields) : f_(fields) {}

RepositoryViewCriteria::~RepositoryViewCriteria() = default;

std::shared_ptr<RepositoryViewCriteria> RepositoryViewCriteria::copy() const {
  return std::make_shared<RepositoryViewCriteria>(CopyTag{}, f_);
}

// ---- Key-value coding ----

const KeyPathRegistry& RepositoryViewCriteria::criteriaKeyPathRegistry() {
  // Built once, at the first call, and shared by all instances.
  static const KeyPathRegistry registry = [] {
    using C = RepositoryViewCriteria;
    KeyPathRegistry r(kClassName);
    // Pairs a getter with its setter. Writing a value by key thus runs the ordinary setter, with
    // its announcements and notification.
    auto flag = [&r](const char* key, bool (C::*get)() const, void (C::*set)(bool)) {
      r.value<C>(
          key, [get](const C& c) { return (c.*get)(); },
          [set](C& c, const PlistValue& v) { (c.*set)(v.boolValue()); });
    };
    flag("showAllLayers", &C::showAllLayers, &C::setShowAllLayers);
    flag("showExcludedItems", &C::showExcludedItems, &C::setShowExcludedItems);
    flag("showDeletedItems", &C::showDeletedItems, &C::setShowDeletedItems);
    flag("showInvisibleItems", &C::showInvisibleItems, &C::setShowInvisibleItems);
    flag("showPackageContents", &C::showPackageContents, &C::setShowPackageContents);
    flag("showTimelines", &C::showTimelines, &C::setShowTimelines);
    flag("reverseOrder", &C::reverseOrder, &C::setReverseOrder);
    flag("searchCaseSensitive", &C::searchCaseSensitive, &C::setSearchCaseSensitive);
    flag("showOnlyHot", &C::showOnlyHot, &C::setShowOnlyHot);
    flag("hideTimelinesWhenSearching", &C::hideTimelinesWhenSearching, &C::setHideTimelinesWhenSearching);
    r.value<C>(
        "sortOrder", [](const C& c) { return int64_t(c.sortOrder()); },
        [](C& c, const PlistValue& v) { c.setSortOrder(int32_t(v.intValue())); });
    r.value<C>(
        "searchMode", [](const C& c) { return int64_t(c.searchMode()); },
        [](C& c, const PlistValue& v) { c.setSearchMode(int32_t(v.intValue())); });
    r.value<C>(
        "searchString", [](const C& c) { return c.searchString(); },
        [](C& c, const PlistValue& v) { c.setSearchString(v.stringValue()); });
    r.value<C>(
        "persistentViewState", [](const C& c) { return c.persistentViewState(); },
        [](C& c, const PlistValue& v) { c.setPersistentViewState(v); });
    // These two keys are computed from other fields and have no setter, so they are registered for
    // reading only.
    r.value<C>("isSearching", [](const C& c) { return c.isSearching(); });
    r.value<C>("showingTimeslines", [](const C& c) { return c.showingTimeslines(); });
    // Lists the keys each computed value depends on. When a getter starts to use another field,
    // its key belongs here too, or observers of the computed key will miss changes.
    r.affecting("isSearching", {"searchString"});
    r.affecting("showingTimeslines", {"showTimelines", "searchString", "hideTimelinesWhenSearching"});
    return r;
  }();
  return registry;
}

// ---- Setters ----

void RepositoryViewCriteria::assign(const Fields& fields) {
  // Only the keys whose values differ are collected. The prepared words and filteringChange have
  // no key and are replaced without an announcement; a new observable field needs a line here and
  // one in the comparison in change().
  std::vector<const char*> changed;
  auto note = [&](bool differs, const char* key) {
    if (differs) changed.push_back(key);
  };
  note(fields.showAllLayers != f_.showAllLayers, "showAllLayers");
  note(fields.showExcludedItems != f_.showExcludedItems, "showExcludedItems");
  note(fields.showDeletedItems != f_.showDeletedItems, "showDeletedItems");
  note(fields.showInvisibleItems != f_.showInvisibleItems, "showInvisibleItems");
  note(fields.showPackageContents != f_.showPackageContents, "showPackageContents");
  note(fields.showTimelines != f_.showTimelines, "showTimelines");
  note(fields.sortOrder != f_.sortOrder, "sortOrder");
  note(fields.reverseOrder != f_.reverseOrder, "reverseOrder");
  note(fields.searchString != f_.searchString, "searchString");
  note(fields.searchMode != f_.searchMode, "searchMode");
  note(fields.searchCaseSensitive != f_.searchCaseSensitive, "searchCaseSensitive");
  note(fields.showOnlyHot != f_.showOnlyHot, "showOnlyHot");
  note(fields.hideTimelinesWhenSearching != f_.hideTimelinesWhenSearching, "hideTimelinesWhenSearching");
  // All the "will change" calls come before the assignment, while the old values can still be
  // read. The fields are then replaced at once, so no observer sees a half-changed state.
  for (const char* key : changed) willChangeValueForKey(key);
  f_ = fields;
  // Closed in reverse order, so that the will/did pairs nest.
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) didChangeValueForKey(*it);
}

void RepositoryViewCriteria::change(const Fields& fields) {
  // The old state is compared with f_ as it stands after the announcements, so anything an
  // observer changed meanwhile counts too. Setting a value it already has changes nothing and
  // posts nothing.
  Fields before = f_;
  assign(fields);
  bool differs = before.showAllLayers != f_.showAllLayers || before.showExcludedItems != f_.showExcludedItems ||
                 before.showDeletedItems != f_.showDeletedItems ||
                 before.showInvisibleItems != f_.showInvisibleItems ||
                 before.showPackageContents != f_.showPackageContents || before.showTimelines != f_.showTimelines ||
                 before.sortOrder != f_.sortOrder || before.reverseOrder != f_.reverseOrder ||
                 before.searchString != f_.searchString || before.searchMode != f_.searchMode ||
                 before.searchCaseSensitive != f_.searchCaseSensitive || before.showOnlyHot != f_.showOnlyHot ||
                 before.hideTimelinesWhenSearching != f_.hideTimelinesWhenSearching;
  if (differs) fireDidChangeNotification();
}

// Each setter made from this copies all the fields, alters one and leaves the rest to change().
// The search string is not among them because its prepared words must change with it.
#define KAVRELL_CRITERIA_SETTER(Name, field, Type) \
  void RepositoryViewCriteria::Name(Type value) {  \
    Fields next = f_;                              \
    next.field = value;                            \
    change(next);                                  \
  }
KAVRELL_CRITERIA_SETTER(setShowAllLayers, showAllLayers, bool)
KAVRELL_CRITERIA_SETTER(setShowExcludedItems, showExcludedItems, bool)
KAVRELL_CRITERIA_SETTER(setShowDeletedItems, showDeletedItems, bool)
KAVRELL_CRITERIA_SETTER(setShowInvisibleItems, showInvisibleItems, bool)
KAVRELL_CRITERIA_SETTER(setShowPackageContents, showPackageContents, bool)
KAVRELL_CRITERIA_SETTER(setShowTimelines, showTimelines, bool)
KAVRELL_CRITERIA_SETTER(setSortOrder, sortOrder, int32_t)
KAVRELL_CRITERIA_SETTER(setReverseOrder, reverseOrder, bool)
KAVRELL_CRITERIA_SETTER(setSearchMode, searchMode, int32_t)
KAVRELL_CRITERIA_SETTER(setSearchCaseSensitive, searchCaseSensitive, bool)
KAVRELL_CRITERIA_SETTER(setShowOnlyHot, showOnlyHot, bool)
KAVRELL_CRITERIA_SETTER(setHideTimelinesWhenSearching, hideTimelinesWhenSearching, bool)
#undef KAVRELL_CRITERIA_SETTER

void RepositoryViewCriteria::setSortOrder(int32_t order, bool acending) {
  // Both fields go into one change, so receivers get a single notification instead of one for a
  // half-finished sort setting.
  Fields next = f_;
  next.sortOrder = order;
  next.reverseOrder = !acending;
  change(next);
}

void RepositoryViewCriteria::setSearchString(std::string_view text) {
  std::string_view trimmedText = trimmed(text);
  // Compared after trimming: typing a space after "report" posts nothing and keeps the prepared
  // words.
  if (trimmedText == f_.searchString) return;
  Fields next = f_;
  next.searchString = std::string(trimmedText);
  // The words and prepared forms belong to the old text and must go with it. For an empty string
  // they stay unset, which searchMatches() reads as no match.
  next.searchWords.reset();
  next.preparedWords.reset();
  next.preparedString.reset();
  if (!next.searchString.empty()) {
    next.searchWords = wordsOf(next.searchString);
    // Prepared once here, since matching uses them again for each name. "annual  report" gives two
    // words, while the prepared whole string keeps both spaces.
    auto prepared = std::make_shared<std::vector<PreparedSearchWord>>();
    for (const auto& word : *next.searchWords) prepared->push_back(PreparedSearchWord::make(word));
    next.preparedWords = std::move(prepared);
    next.preparedString = std::make_shared<PreparedSearchWord>(PreparedSearchWord::make(next.searchString));
  }
  // Calls assign() and posts directly, as the early return has already ruled out an unchanged
  // text.
  assign(next);
  fireDidChangeNotification();
}

// ---- Sorting ----

std::vector<ItemSortDescriptor> RepositoryViewCriteria::sortDescriptors() const {
  // Indexed by the sort order itself, so the entries must keep the sequence of the constants from
  // kSortByModificationDate to kSortBySize. The name follows as second key and stays ascending, so
  // reversing the order turns only the main key.
  static const char* const kKeys[] = {nullptr, "modifyDate", "createDate", "captureDate", "kind", "aggregateSize"};
  if (f_.sortOrder >= kSortByModificationDate && f_.sortOrder <= kSortBySize)
    return {ItemSortDescriptor{kKeys[f_.sortOrder], !f_.reverseOrder}, ItemSortDescriptor{kDisplayNameKey, true}};
  // Reversal counts only for sorting by name; an unknown sort order falls back to ascending names
  // whatever reverseOrder says.
  return {ItemSortDescriptor{kDisplayNameKey, !(f_.sortOrder == kSortByName && f_.reverseOrder)}};
}

std::function<bool(const KeyValueObservable&, const KeyValueObservable&)> RepositoryViewCriteria::sortComparator()
    const {
  // The descriptors are captured by value, so the comparator may outlive these criteria and keeps
  // the order that was set when it was made.
  return [descriptors = sortDescriptors()](const KeyValueObservable& a, const KeyValueObservable& b) {
    // The keys are plain (no dotted paths): straight to the class's getter, since
    // sorting a big folder reads them many times.
    return orderedBefore(descriptors, a, b, [](const KeyValueObservable& item, const std::string& key) {
      const KeyPathRegistry::Entry* entry = item.keyPathRegistry().find(key);
      // An item whose class lacks the key yields an empty value instead of failing, and so sorts
      // as missing.
      return entry && entry->get ? entry->get(item) : PlistValue();
    });
  };
}

// ---- Search ----

bool RepositoryViewCriteria::searchMatches(std::string_view name) const { return searchMatches(name, nullptr); }

std::optional<TextRange> RepositoryViewCriteria::find(std::string_view name, const PreparedSearchWord& word) const {
  return findSearchWord(name, word, f_.searchCaseSensitive);
}

bool RepositoryViewCriteria::searchMatches(std::string_view name, std::vector<TextRange>* ranges) const {
  // Cleared first, so the caller's vector never keeps ranges from an earlier name, even when there
  // is no search.
  if (ranges) ranges->clear();
  // setSearchString() sets and clears preparedString and preparedWords together, so this one test
  // also covers the word loops below.
  if (!f_.preparedString) return false;
  switch (f_.searchMode) {
    case kSearchWholeString: {
      auto range = find(name, *f_.preparedString);
      if (range && ranges) ranges->push_back(*range);
      return range.has_value();
    }
    case kSearchAllWords:
      // Ranges come in the order of the search words, not of their places in the name: "red car"
      // on "car red" lists the range of "red" first.
      for (const auto& word : *f_.preparedWords) {
        auto range = find(name, word);
        if (!range) {
          // Earlier words may already have added ranges; a name that does not match must leave
          // none behind.
          if (ranges) ranges->clear();
          return false;
        }
        if (ranges) ranges->push_back(*range);
      }
      return true;
    case kSearchAnyWord: {
      bool found = false;
      for (const auto& word : *f_.preparedWords) {
        auto range = find(name, word);
        if (!range) continue;
        found = true;
        // One hit settles the answer, but a caller that wants ranges needs those of the remaining
        // words as well.
        if (!ranges) break;
        ranges->push_back(*range);
      }
      return found;
    }
    // A mode outside the known ones, for instance from stored settings, matches nothing.
    default:
      return false;
  }
}

// ---- Item-kind filters ----

bool RepositoryViewCriteria::shouldDisplayContainer(LayerContainerNode& node) const {
  // The details are resolved only when invisible items are to be hidden. A container without
  // display information counts as visible and is then judged by its excluded state alone.
  if (!f_.showInvisibleItems) {
    auto info = resolvedDisplayInfo(node);
    if (info && info->isInvisible()) return false;
  }
  return f_.showExcludedItems || !node.excluded();
}

// Same rule as for containers, but read from the entry's own metadata.
bool RepositoryViewCriteria::shouldDisplayFile(LayerFileInfo& entry) const {
  if (!f_.showInvisibleItems) {
    auto info = displayInfoOf(entry.metadata());
    if (info && info->isInvisible()) return false;
  }
  return f_.showExcludedItems || !entry.excluded();
}

// Decides about the contents only; whether the package itself appears is up to
// shouldDisplayContainer().
bool RepositoryViewCriteria::shouldDisplayContentsOf(LayerContainerNode& node) const {
  if (f_.showPackageContents) return true;
  auto info = resolvedDisplayInfo(node);
  return !(info && info->isPackage());
}

// ---- Stored state ----

PlistValue RepositoryViewCriteria::persistentViewState() const {
  // Leaves out the sort order and the search text, which encodeWithCoder() stores separately. The
  // search mode is written as an unsigned 32-bit number: -1 is stored as 4294967295 and is cast
  // back to -1 on reading.
  return PlistDictionary{
      {"AllLayers", f_.showAllLayers},
      {"ExcludedItems", f_.showExcludedItems},
      {"DeletedItems", f_.showDeletedItems},
      {"InvisibleItems", f_.showInvisibleItems},
      {"PackageContents", f_.showPackageContents},
      {"Timelines", f_.showTimelines},
      {"ReverseOrder", f_.reverseOrder},
      {"SearchMode", uint64_t(uint32_t(f_.searchMode))},
      {"CaseSensitive", f_.searchCaseSensitive},
      {"OnlyHot", f_.showOnlyHot},
      {"HideTimelines", f_.hideTimelinesWhenSearching},
  };
}

void RepositoryViewCriteria::setPersistentViewState(const PlistValue& state) {
  if (!state.isDictionary()) return;
  // Starts from the current fields, so the sort order and the search text survive, while each
  // field read below is overwritten.
  Fields next = f_;
  next.showAllLayers = state["AllLayers"].boolValue();
  next.showExcludedItems = state["ExcludedItems"].boolValue();
  next.showDeletedItems = state["DeletedItems"].boolValue();
  next.showInvisibleItems = state["InvisibleItems"].boolValue();
  next.showPackageContents = state["PackageContents"].boolValue();
  next.showTimelines = state["Timelines"].boolValue();
  next.reverseOrder = state["ReverseOrder"].boolValue();
  next.searchMode = int32_t(state["SearchMode"].unsignedValue());
  next.searchCaseSensitive = state["CaseSensitive"].boolValue();
  next.showOnlyHot = state["OnlyHot"].boolValue();
  next.hideTimelinesWhenSearching = state["HideTimelines"].boolValue();
  assign(next);
  // Posted even when the stored state equals the current one, unlike the single setters.
  fireDidChangeNotification();
}

PlistDictionary RepositoryViewCriteria::properties() const {
  // Overlaps with persistentViewState() but uses other key names; it adds the sort order and omits
  // the excluded and deleted items.
  return {
      {"ShowAllLayers", f_.showAllLayers},
      {"ShowInvisibleItems", f_.showInvisibleItems},
      {"ShowPackageContents", f_.showPackageContents},
      {"ShowTimelines", f_.showTimelines},
      {"SortBy", uint64_t(uint32_t(f_.sortOrder))},
      {"SortInverseOrder", f_.reverseOrder},
      {"SearchMode", uint64_t(uint32_t(f_.searchMode))},
      {"SeachCaseSensitive", f_.searchCaseSensitive},
      {"ShowOnlyHitsWhenSearching", f_.showOnlyHot},
      {"HideTimelinesWhenSearching", f_.hideTimelinesWhenSearching},
  };
}

void RepositoryViewCriteria::setProperties(const PlistValue& properties) {
  if (!properties.isDictionary()) return;
  Fields next = f_;
  next.showAllLayers = properties["ShowAllLayers"].boolValue();
  next.showInvisibleItems = properties["ShowInvisibleItems"].boolValue();
  next.showPackageContents = properties["ShowPackageContents"].boolValue();
  next.showTimelines = properties["ShowTimelines"].boolValue();
  next.sortOrder = int32_t(properties["SortBy"].intValue());
  next.reverseOrder = properties["SortInverseOrder"].boolValue();
  next.searchMode = int32_t(properties["SearchMode"].intValue());
  // This key must be spelled exactly as properties() writes it, or the setting would be lost
  // between writing and reading.
  next.searchCaseSensitive = properties["SeachCaseSensitive"].boolValue();
  next.showOnlyHot = properties["ShowOnlyHitsWhenSearching"].boolValue();
  next.hideTimelinesWhenSearching = properties["HideTimelinesWhenSearching"].boolValue();
  assign(next);
  // Key observers hear of the new values, but no notification is posted. Renewing the snapshot
  // makes the next "Old" start from these settings rather than from those before them.
  pushOldCriteria();
}

// ---- Change protocol ----

void RepositoryViewCriteria::fireDidChangeNotification() {
  PlistDictionary userInfo;
  // Without a snapshot the notification has no "Old"; oldCriteriaOf() then gives null and the
  // comparison methods answer false, so everything counts as changed.
  if (oldCriteria_) userInfo["Old"] = PlistObjectRef(oldCriteria_);
  // Renewed before posting: a receiver that changes the criteria while handling this notification
  // then reports the present state as its "Old". The earlier snapshot lives on in userInfo.
  pushOldCriteria();
  NotificationCenter::defaultCenter().post(kRepositoryViewCriteriaDidChangeNotification,
                                           static_cast<const void*>(this), userInfo);
}

void RepositoryViewCriteria::pushOldCriteria() { oldCriteria_ = copy(); }

// Posts nothing itself; the effect shows in the next notification, which will carry no "Old".
void RepositoryViewCriteria::needsReevaluation() { oldCriteria_.reset(); }

void RepositoryViewCriteria::forceFilteringCriteriaChange() {
  // Marks only the snapshot, so it differs from f_ in the next filtering comparison. The next push
  // replaces it with a fresh copy, which ends the effect. With no snapshot there is nothing to
  // mark, since null already compares as different.
  if (oldCriteria_) oldCriteria_->f_.filteringChange = true;
}

bool RepositoryViewCriteria::isItemFilteringEqualToCriteria(const RepositoryViewCriteria* old) const {
  if (!old) return false;
  const Fields& o = old->f_;
  // showOnlyHot matters only during a search: switching it with an empty search string leaves the
  // filtering equal. The layer and timeline options are not compared here.
  return f_.filteringChange == o.filteringChange && f_.showExcludedItems == o.showExcludedItems &&
         f_.showDeletedItems == o.showDeletedItems && f_.showInvisibleItems == o.showInvisibleItems &&
         f_.showPackageContents == o.showPackageContents && (f_.showOnlyHot == o.showOnlyHot || !isSearching());
}

bool RepositoryViewCriteria::isSortOrderEqualToCriteria(const RepositoryViewCriteria* old) const {
  return old && f_.sortOrder == old->f_.sortOrder && f_.reverseOrder == old->f_.reverseOrder;
}

bool RepositoryViewCriteria::isSearchEqualToCriteria(const RepositoryViewCriteria* old) const {
  if (!old) return false;
  if (isSearching() != old->isSearching() || f_.searchCaseSensitive != old->f_.searchCaseSensitive) return false;
  // With a single word the search modes find the same names, so a new mode counts as a change only
  // from two words on.
  if (f_.searchMode != old->f_.searchMode && f_.searchWords && f_.searchWords->size() > 1) return false;
  // When case is ignored, going from "Report" to "report" is no new search.
  return f_.searchCaseSensitive ? f_.searchString == old->f_.searchString
                                : equalIgnoringCase(f_.searchString, old->f_.searchString);
}

std::shared_ptr<const RepositoryViewCriteria> RepositoryViewCriteria::oldCriteriaOf(const Notification& notification) {
  auto it = notification.userInfo.find("Old");
  // Null covers both a notification without "Old" and one whose value is no object; the cast below
  // adds objects of another class.
  if (it == notification.userInfo.end() || !it->second.object()) return nullptr;
  return std::dynamic_pointer_cast<const RepositoryViewCriteria>(*it->second.object());
}

// ---- Object protocol ----

std::string RepositoryViewCriteria::description() const {
  return std::string("<RepositoryViewCriteria ") + persistentViewState().description() + " sort " +
         std::to_string(f_.sortOrder) + " search \"" + f_.searchString + "\">";
}

void RepositoryViewCriteria::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(PlistValue(properties()), "Properties");
  coder.encodeObject(persistentViewState(), "ViewState");
  // The search text is in neither dictionary and so needs its own entry.
  coder.encodeObject(PlistValue(f_.searchString), "SearchString");
}

// Compares the same three parts that encodeWithCoder() stores. The snapshot and the filtering mark
// are ignored, and the search text must match exactly, even when the search ignores case.
bool RepositoryViewCriteria::isEqual(const PlistObject& other) const {
  auto* criteria = dynamic_cast<const RepositoryViewCriteria*>(&other);
  return criteria && criteria->properties() == properties() &&
         criteria->persistentViewState() == persistentViewState() && criteria->f_.searchString == f_.searchString;
}

}  // namespace kavrell
