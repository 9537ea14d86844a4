/*
 * Turns stored exclusion settings into the filter a walk uses, and writes and reads those settings
 * as keyed archives. A subclass supplies filters that match what to leave out, and the shared
 * filter() joins and inverts them. archivedData and definitionFromData both register the class
 * decoders before they touch an archive. Encoding, decoding, equality and copying go by class
 * level: the specific-items class has the patterns class handle the patterns, then adds its own
 * fields.
 */
#include "processing/FilterDefinition.h"

#include <mutex>

#include "processing/ExcludeALaCarteFilterDef.h"
#include "processing/PatternFilterDef.h"
#include "processing/SpecificItemFilter.h"

namespace kavrell {

// ---- FilterDefinition ----

FilterRef FilterDefinition::filter() { return EverythingFilter::filter(); }

void FilterDefinition::registerArchivedClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<std::string> base = {"FilterDefinition", "NSObject"};
    registerArchivedClass(PatternFilterDef::kClassName, base, PatternFilterDef::decode);
    // Holds the superclass names, nearest first, and grows by one class at its front before the
    // next subclass is registered, so the order of these calls matters.
    // ExcludeSpecificItemsFilterDef gets ExcludePatternsFilterDef, ExcludeMultipleItemsFilterDef,
    // FilterDefinition, NSObject.
    std::vector<std::string> chain = {"ExcludeMultipleItemsFilterDef", "FilterDefinition", "NSObject"};
    registerArchivedClass(ExcludePatternsFilterDef::kClassName, chain, [](KeyedUnarchiver& coder) {
      auto definition = std::make_shared<ExcludePatternsFilterDef>();
      definition->decodePatterns(coder);
      return PlistObjectRef(definition);
    });
    chain.insert(chain.begin(), ExcludePatternsFilterDef::kClassName);
    registerArchivedClass(ExcludeSpecificItemsFilterDef::kClassName, chain, [](KeyedUnarchiver& coder) {
      auto definition = std::make_shared<ExcludeSpecificItemsFilterDef>();
      definition->decodePatterns(coder);
      definition->decodeItems(coder);
      return PlistObjectRef(definition);
    });
    chain.insert(chain.begin(), ExcludeSpecificItemsFilterDef::kClassName);
    registerArchivedClass(ExcludeALaCarteFilterDef::kClassName, chain, ExcludeALaCarteFilterDef::decode);
    registerArchivedClass(ExcludeALaCarteFilterDef::kLegacyClassName, base, ExcludeALaCarteFilterDef::decodeLegacy);
    registerArchivedClass(MinimalItemArray::kClassName, {"NSObject"}, MinimalItemArray::decode);
    registerArchivedClass("WBPath", {"NSObject"}, MinimalItemArray::decodePath);
    registerArchivedClass(ExcludeALaCarteFilterDef::kSetClassName, {"NSObject"}, ExcludeALaCarteFilterDef::decodeSet);
  });
}

// The reference has an empty owner: it points at the definition without owning it, so nothing is
// deleted when it goes. It is valid only while the caller keeps the definition alive.
PlistData FilterDefinition::archivedData(const FilterDefinition& definition) {
  registerArchivedClasses();
  // The archiver takes shared objects; the definition is archived as it stands.
  PlistObjectRef object(std::shared_ptr<const PlistObject>(), &definition);
  return KeyedArchiver::archivedData(PlistValue(object), true);
}

FilterDefinition::Ref FilterDefinition::definitionFromData(const PlistData& data) {
  registerArchivedClasses();
  KeyedUnarchiver::ClassSet allowed = {PatternFilterDef::kClassName,
                                       ExcludePatternsFilterDef::kClassName,
                                       ExcludeSpecificItemsFilterDef::kClassName,
                                       ExcludeALaCarteFilterDef::kClassName,
                                       ExcludeALaCarteFilterDef::kLegacyClassName,
                                       MinimalItemArray::kClassName,
                                       "WBPath",
                                       ExcludeALaCarteFilterDef::kSetClassName};
  PlistValue value = KeyedUnarchiver::unarchivedValue(data, allowed);
  auto definition = decodedDefinition<FilterDefinition>(value);
  // The allowed set also names classes that occur inside a definition, such as MinimalItemArray.
  // An archive with one of those as its top object can pass the unarchiver; the cast then gives
  // null and the failure is raised here.
  if (!definition) raisePlistFailure("Data", "filter definition expected", {});
  return definition;
}

// ---- ExcludeMultipleItemsFilterDef ----

FilterRef ExcludeMultipleItemsFilterDef::filter() {
  // With no exclusions the empty OrFilter becomes Nothing, whose negation becomes Everything, so
  // nothing is left out. With a single exclusion A the OrFilter falls away and the result is
  // Not(A).
  auto any = OrFilter::filter();
  for (const auto& exclusion : exclusionFilters()) any->addFilter(exclusion);
  return NotFilter::filterInverting(any->optimized())->optimized();
}

// ---- ExcludePatternsFilterDef ----

void ExcludePatternsFilterDef::setPatterns(const std::optional<std::vector<PatternFilterDefRef>>& patterns) {
  patterns_ = patterns;
}

FilterList ExcludePatternsFilterDef::exclusionFilters() {
  FilterList filters;
  if (!patterns_) return filters;
  for (const auto& pattern : *patterns_) {
    if (FilterRef filter = pattern->filter()) filters.push_back(filter);
  }
  return filters;
}

std::string ExcludePatternsFilterDef::description() const {
  return ExcludeMultipleItemsFilterDef::description() + ", " +
         std::to_string(patterns_ ? patterns_->size() : 0) + " patterns";
}

void ExcludePatternsFilterDef::encodeWithCoder(KeyedArchiver& coder) const {
  // An unset list writes no key and so is read back as unset, while an empty one is stored as an
  // empty array; samePatterns tells the two apart.
  if (!patterns_) return;
  PlistArray patterns(patterns_->size());
  for (size_t i = 0; i < patterns.size(); ++i) patterns[i] = PlistValue(PlistObjectRef((*patterns_)[i]));
  coder.encodeObject(patterns, "patterns");
}

void ExcludePatternsFilterDef::decodePatterns(KeyedUnarchiver& coder) {
  if (!coder.containsValue("patterns")) return;
  PlistValue value = coder.decodeObject("patterns", {KeyedArchiver::kArrayClass, PatternFilterDef::kClassName});
  const PlistArray* list = value.array();
  if (!list) raisePlistFailure("Data", "patterns expected", {});
  // Gathered apart and stored only at the end, so a bad entry raises without leaving patterns_
  // half filled.
  std::vector<PatternFilterDefRef> patterns;
  for (const auto& item : *list) {
    auto pattern = decodedDefinition<PatternFilterDef>(item);
    if (!pattern) raisePlistFailure("Data", "pattern definition expected", {});
    patterns.push_back(pattern);
  }
  patterns_ = std::move(patterns);
}

namespace {

bool samePatterns(const std::optional<std::vector<PatternFilterDefRef>>& a,
                  const std::optional<std::vector<PatternFilterDefRef>>& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  // Entries are compared pairwise, so the same patterns in another order count as different.
  for (size_t i = 0; i < a->size(); ++i) {
    if (!(*a)[i]->isEqual(*(*b)[i])) return false;
  }
  return true;
}

}  // namespace

bool ExcludePatternsFilterDef::isEqual(const PlistObject& other) const {
  if (this == &other) return true;
  auto that = dynamic_cast<const ExcludePatternsFilterDef*>(&other);
  return that && samePatterns(patterns_, that->patterns_);
}

// Fills a definition that copy() has just made, so an unset list can return early: the target is
// unset too. Taking the target as a parameter lets a subclass create its own class and still reuse
// this.
void ExcludePatternsFilterDef::copyInto(ExcludePatternsFilterDef& other) const {
  if (!patterns_) return;
  std::vector<PatternFilterDefRef> patterns;
  for (const auto& pattern : *patterns_) patterns.push_back(pattern->copyDefinition());
  other.patterns_ = std::move(patterns);
}

FilterDefinition::Ref ExcludePatternsFilterDef::copy() const {
  auto other = std::make_shared<ExcludePatternsFilterDef>();
  copyInto(*other);
  return other;
}

// ---- ExcludeSpecificItemsFilterDef ----

FilterList ExcludeSpecificItemsFilterDef::exclusionFilters() {
  FilterList filters = ExcludePatternsFilterDef::exclusionFilters();
  for (const auto& path : itemArray_->paths()) {
    filters.push_back(SpecificItemFilter::filterWithPath(path->path(), nullptr, true));
  }
  return filters;
}

// Only items are counted, so a definition holding patterns alone gives an empty text. With the
// default verb, three items give "Exclude 3 items".
std::string ExcludeSpecificItemsFilterDef::description() const {
  size_t count = itemArray_->count();
  if (count == 0) return "";
  if (count == 1) return descriptionVerb_ + " " + itemArray_->pathAtIndex(0)->displayName();
  return descriptionVerb_ + " " + std::to_string(count) + " items";
}

void ExcludeSpecificItemsFilterDef::encodeWithCoder(KeyedArchiver& coder) const {
  ExcludePatternsFilterDef::encodeWithCoder(coder);
  coder.encodeObject(PlistObjectRef(itemArray_), "items");
  coder.encodeObject(descriptionVerb_, "verb");
}

// A decoded value that is not an item array or a string leaves the field as it was, so a new
// definition keeps its empty array and "Exclude". That keeps itemArray_ non-null, which the other
// methods need as they dereference it unchecked. decodePatterns is stricter and raises on a wrong
// type.
void ExcludeSpecificItemsFilterDef::decodeItems(KeyedUnarchiver& coder) {
  PlistValue items = coder.decodeObject("items", {MinimalItemArray::kClassName});
  if (const PlistObjectRef* object = items.object()) {
    auto array = std::dynamic_pointer_cast<const MinimalItemArray>(*object);
    if (array) itemArray_ = std::const_pointer_cast<MinimalItemArray>(array);
  }
  PlistValue verb = coder.decodeObject("verb", {KeyedArchiver::kStringClass});
  if (const std::string* text = verb.string()) descriptionVerb_ = *text;
}

bool ExcludeSpecificItemsFilterDef::isEqual(const PlistObject& other) const {
  if (this == &other) return true;
  auto that = dynamic_cast<const ExcludeSpecificItemsFilterDef*>(&other);
  // descriptionVerb_ takes no part: it changes the wording of description(), not the filter built.
  return that && ExcludePatternsFilterDef::isEqual(other) && itemArray_->isEqual(*that->itemArray_);
}

void ExcludeSpecificItemsFilterDef::copyInto(ExcludeSpecificItemsFilterDef& other) const {
  ExcludePatternsFilterDef::copyInto(other);
  // The copy needs an item array of its own; sharing the pointer would let an edit through one
  // definition change the other.
  other.itemArray_ = itemArray_->copy();
  other.descriptionVerb_ = descriptionVerb_;
}

FilterDefinition::Ref ExcludeSpecificItemsFilterDef::copy() const {
  auto other = std::make_shared<ExcludeSpecificItemsFilterDef>();
  copyInto(*other);
  return other;
}

}  // namespace kavrell
