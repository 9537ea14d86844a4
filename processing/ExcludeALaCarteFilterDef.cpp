/*
 * Expands a set of choice strings into a concrete exclusion filter and moves that set in and out
 * of keyed archives. filter() takes the paths and volume-top names from chosenPlaces(), turns each
 * into a small filter, joins them with the base class's exclusions and inverts the whole. Spared
 * paths act only inside chosenPlaces(), so they must be set before filter() is called. In archives
 * the set travels as an ArchivedStringSet: encodeWithCoder wraps it, decodeSet rebuilds it, and
 * decodeChoices unwraps it for both decoders.
 */
#include "processing/ExcludeALaCarteFilterDef.h"

#include "foundation/KLException.h"
#include "processing/SpecificItemFilter.h"
#include "processing/MatchingItemFilter.h"
#include "processing/StandardExclusionPlaces.h"
#include "processing/UserInfo.h"

namespace kavrell {

namespace {

// A set of strings in keyed archives: "NS.objects", the strings.
class ArchivedStringSet : public PlistObject {
 public:
  explicit ArchivedStringSet(std::set<std::string> strings) : strings_(std::move(strings)) {}
  std::string className() const override { return ExcludeALaCarteFilterDef::kSetClassName; }
  std::string description() const override { return std::to_string(strings_.size()) + " strings"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // std::set iterates in sorted order, so equal sets are written as equal arrays whatever order
    // the choices were added in.
    PlistArray items(strings_.begin(), strings_.end());
    coder.encodeObject(items, "NS.objects");
  }
  const std::set<std::string>& strings() const { return strings_; }

 private:
  std::set<std::string> strings_;
};

// Gives back the strings of the ArchivedStringSet that decodeSet builds. A value of another type
// leaves the pointer null and must raise here, since the last line dereferences it.
std::set<std::string> decodeChoices(KeyedUnarchiver& coder) {
  PlistValue value = coder.decodeObject("filters", {ExcludeALaCarteFilterDef::kSetClassName});
  const PlistObjectRef* object = value.object();
  auto set = object ? std::dynamic_pointer_cast<const ArchivedStringSet>(*object) : nullptr;
  if (!set) raisePlistFailure("Data", "set of strings expected", {});
  return set->strings();
}

// Replaces the first "%u" only: "x-%u" with uid 1000 gives "x-1000". A pattern without it comes
// back unchanged.
std::string replaceUID(const std::string& pattern, uint32_t uid) {
  std::string text = pattern;
  size_t at = text.find("%u");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(uid));
  return text;
}

FilterRef placeFilter(StandardExclusionPlace::Kind kind, const std::string& path) {
  switch (kind) {
    case StandardExclusionPlace::Kind::Item:
      return SpecificItemFilter::filterWithPath(path);
    case StandardExclusionPlace::Kind::Contents:
      return DirectoryContentsFilter::filterWithPath(path);
    // This kind needs two conditions together, the path and being a file, hence the nested filter
    // in place of a single path filter.
    case StandardExclusionPlace::Kind::FileContents:
      return NestedFilter::filterWithConditionFilter(SpecificItemFilter::filterWithPath(path), FileFilter::filter());
  }
  return NothingFilter::filter();
}

}  // namespace

// A null item list leaves the base class's item array as it was constructed; decodeLegacy relies
// on this when "items" is absent.
ExcludeALaCarteFilterDef::ExcludeALaCarteFilterDef(const std::set<std::string>& legacyFilters,
                                                   const std::shared_ptr<MinimalItemArray>& items)
    : filters_(legacyFilters) {
  if (items) itemArray_->setPaths(items->paths());
}

std::shared_ptr<ExcludeALaCarteFilterDef> ExcludeALaCarteFilterDef::defaultFilterDef() {
  auto definition = std::make_shared<ExcludeALaCarteFilterDef>();
  definition->filters_ = {kCache, kSpotlight, kTimeMachine};
  return definition;
}

// Names are not checked against the known choices. An unknown one is kept and archived, but
// chosenPlaces() selects nothing for it and description() does not show it.
void ExcludeALaCarteFilterDef::setFilter(const std::string& choice, bool on) {
  if (on) {
    filters_.insert(choice);
  } else {
    filters_.erase(choice);
  }
}

std::string ExcludeALaCarteFilterDef::labelForChoice(const std::string& choice) {
  if (choice == kCache) return "Cache";
  if (choice == kSpotlight) return "Spotlight";
  if (choice == kTrash) return "Items in Trash";
  if (choice == kTimeMachine) return "Excluded by system backup rules";
  return choice;
}

// The slash test keeps the match on whole path components: place "/tmp" is spared by "/tmp/work"
// but not by "/tmpfiles". The root needs its own case, because "/" already ends in the slash that
// the test looks for after the prefix.
bool ExcludeALaCarteFilterDef::spares(const std::string& place) const {
  for (const auto& path : sparedPaths_) {
    if (place == "/" || path == place || (path.compare(0, place.size(), place) == 0 && path[place.size()] == '/'))
      return true;
  }
  return false;
}

std::vector<ExcludeALaCarteFilterDef::Place> ExcludeALaCarteFilterDef::chosenPlaces() const {
  const bool cache = hasFilter(kCache), spotlight = hasFilter(kSpotlight), trash = hasFilter(kTrash),
             system = hasFilter(kTimeMachine);
  // The system choice also switches on the cache places, so "timemachine" alone brings in both
  // those and the system list.
  auto chosen = [&](const std::string& choice) {
    return (choice == kCache && (cache || system)) || (choice == kSpotlight && spotlight) ||
           (choice == kTrash && trash);
  };
  SystemExclusionList systemList;
  if (system) systemList = SystemExclusionList::read();
  std::vector<UserInfo::User> users;
  if (cache || spotlight || trash || system) users = UserInfo::userInfo()->regularUserInfo();

  std::vector<Place> chosenPlaces;
  auto addPlace = [&](StandardExclusionPlace::Kind kind, const std::string& path) {
    if (!spares(path)) chosenPlaces.push_back({kind, path, {}});
  };
  const auto& places = StandardExclusionPlaces::places();
  for (const auto& place : places) {
    // System-wide places are added once here; the other scopes depend on a home or a uid and wait
    // for the loop over users.
    if (place.scope != StandardExclusionPlace::Scope::System || !chosen(place.choice)) continue;
    addPlace(place.kind, StandardExclusionPlaces::underSystemRoot(place.path));
  }
  for (const auto& path : systemList.pathsExcluded) {
    addPlace(StandardExclusionPlace::Kind::Item, StandardExclusionPlaces::underSystemRoot(path));
  }
  for (const auto& path : systemList.contentsExcluded) {
    addPlace(StandardExclusionPlace::Kind::Contents, StandardExclusionPlaces::underSystemRoot(path));
  }
  for (const auto& path : systemList.fileContentsExcluded) {
    addPlace(StandardExclusionPlace::Kind::FileContents, StandardExclusionPlaces::underSystemRoot(path));
  }
  for (const auto& user : users) {
    // A user without an absolute home is skipped entirely, volume-top names included.
    if (user.home.empty() || user.home.front() != '/') continue;
    // A home of "/" becomes empty so that home + "/" + path starts with one slash, not two.
    std::string home = user.home == "/" ? std::string() : user.home;
    for (const auto& place : places) {
      if (!chosen(place.choice)) continue;
      if (place.scope == StandardExclusionPlace::Scope::User) {
        addPlace(place.kind, home + "/" + place.path);
      } else if (place.scope == StandardExclusionPlace::Scope::VolumeRoot) {
        // There is no absolute path to compare with the spared ones, so this bypasses addPlace.
        // The empty path is what tells filter() to match by name at the volume top.
        chosenPlaces.push_back({place.kind, {}, replaceUID(place.path, user.uid)});
      }
    }
    for (const auto& path : systemList.userPathsExcluded) {
      addPlace(StandardExclusionPlace::Kind::Item, home + "/" + path);
    }
  }
  return chosenPlaces;
}

// Collects everything to leave out in one OR, then negates it, so an item passes only when no
// exclusion matches. Built afresh on each call, the result reflects the choices, spared paths and
// system lists of that moment.
FilterRef ExcludeALaCarteFilterDef::filter() {
  auto any = OrFilter::filter();
  for (const Place& place : chosenPlaces()) {
    if (!place.path.empty()) {
      any->addFilter(placeFilter(place.kind, place.path));
      continue;
    }
    // The walk applies this filter at the top of every volume it captures.
    const bool contents = place.kind == StandardExclusionPlace::Kind::Contents;
    any->addFilter(SubdirectoryEqualsNameFilter::filterWithName(
        place.volumeTopName, NamedItemFilter::kRooted | (contents ? NamedItemFilter::kContents : 0)));
  }
  for (const auto& exclusion : ExcludeSpecificItemsFilterDef::exclusionFilters()) any->addFilter(exclusion);
  return NotFilter::filterInverting(any->optimized())->optimized();
}

// Lists the choices in a fixed order, then the specific items. Two parts are joined by a space,
// three or more by commas: the default definition gives "Exclude Cache, Spotlight, and Excluded by
// system backup rules". With nothing to list the text is empty, without the leading "Exclude".
std::string ExcludeALaCarteFilterDef::description() const {
  std::vector<std::string> parts;
  for (const char* choice : {kCache, kSpotlight, kTrash, kTimeMachine}) {
    if (hasFilter(choice)) parts.push_back(labelForChoice(choice));
  }
  size_t count = itemArray_->count();
  if (count == 1) parts.push_back(itemArray_->pathAtIndex(0)->displayName());
  if (count > 1) parts.push_back(std::to_string(count) + " specific items");
  if (parts.empty()) return "";
  if (parts.size() >= 2) parts.back() = "and " + parts.back();
  std::string separator = parts.size() == 2 ? " " : ", ";
  std::string text = "Exclude ";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
  return text;
}

void ExcludeALaCarteFilterDef::encodeWithCoder(KeyedArchiver& coder) const {
  ExcludeSpecificItemsFilterDef::encodeWithCoder(coder);
  coder.encodeObject(PlistObjectRef(std::make_shared<ArchivedStringSet>(filters_)), "filters");
}

// Requires "filters", even if the set it holds is empty; only the legacy form may omit the key.
// The base class's patterns and items are read by its own helpers.
PlistObjectRef ExcludeALaCarteFilterDef::decode(KeyedUnarchiver& coder) {
  if (!coder.containsValue("filters")) {
    KLThrowAssert("-[ExcludeALaCarteFilterDef initWithCoder:]", "ExcludeALaCarteFilterDef", __FILE__, __LINE__,
                  "%s is nil", "filters");
  }
  auto definition = std::make_shared<ExcludeALaCarteFilterDef>();
  definition->decodePatterns(coder);
  definition->decodeItems(coder);
  definition->filters_ = decodeChoices(coder);
  return definition;
}

PlistObjectRef ExcludeALaCarteFilterDef::decodeLegacy(KeyedUnarchiver& coder) {
  std::set<std::string> choices;
  if (coder.containsValue("filters")) choices = decodeChoices(coder);
  std::shared_ptr<MinimalItemArray> items;
  PlistValue value = coder.decodeObject("items", {MinimalItemArray::kClassName});
  if (const PlistObjectRef* object = value.object()) {
    // The constructor only reads the paths from this array, so casting away const does not lead to
    // a change in the decoded object. A failed cast gives null, which the constructor accepts.
    items = std::const_pointer_cast<MinimalItemArray>(std::dynamic_pointer_cast<const MinimalItemArray>(*object));
  }
  return std::make_shared<ExcludeALaCarteFilterDef>(choices, items);
}

// Rebuilds the set from its member array. One member that is not a string rejects the whole set,
// while duplicates merge on insertion.
PlistObjectRef ExcludeALaCarteFilterDef::decodeSet(KeyedUnarchiver& coder) {
  PlistValue value = coder.decodeObject("NS.objects", {KeyedArchiver::kArrayClass, KeyedArchiver::kStringClass});
  const PlistArray* items = value.array();
  if (!items) raisePlistFailure("Data", "set members expected", {});
  std::set<std::string> strings;
  for (const auto& item : *items) {
    const std::string* text = item.string();
    if (!text) raisePlistFailure("Data", "string expected", {});
    strings.insert(*text);
  }
  return std::make_shared<ArchivedStringSet>(std::move(strings));
}

// Spared paths take no part in equality: they belong to one capture, not to the stored definition.
bool ExcludeALaCarteFilterDef::isEqual(const PlistObject& other) const {
  if (this == &other) return true;
  auto that = dynamic_cast<const ExcludeALaCarteFilterDef*>(&other);
  return that && ExcludeSpecificItemsFilterDef::isEqual(other) && filters_ == that->filters_;
}

// The copy starts without spared paths; a capture that needs them must set them on the copy.
FilterDefinition::Ref ExcludeALaCarteFilterDef::copy() const {
  auto other = std::make_shared<ExcludeALaCarteFilterDef>();
  copyInto(*other);
  other->filters_ = filters_;
  return other;
}

}  // namespace kavrell
