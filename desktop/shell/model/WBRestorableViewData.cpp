/*
 * Captures the properties of an object as a record, archives it, and puts the values back into a
 * matching object later. The key paths come from persistantStateKeyPathsForObject in both
 * directions; a child that itself preserves state becomes a nested record. A view's record also
 * holds the path of its ancestors, which viewInWindow follows to find the view again. Decoding
 * accepts plain property-list values and the classes in the shared, mutex-guarded set, so a value
 * class must be registered before state containing it is read.
 */
#include "desktop/shell/model/WBRestorableViewData.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace kavrell {
namespace {

// Objects whose key paths lead back to themselves must not nest forever.
constexpr int kMaxNesting = 16;
// A view tree deeper than this is a broken adapter, not a window.
constexpr int kMaxAncestors = 1000;

// The mutex and the set are function statics, made at first use, so a class can be registered even
// from another file's static initializer.
std::mutex& classesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& extraValueClasses() {
  static std::set<std::string> classes;
  return classes;
}

[[noreturn]] void malformed(const std::string& why) {
  raisePlistFailure("Data", "malformed keyed archive", {{"Explanation", why}, {".DataBad", true}});
}

void collectClassNames(const PlistValue& value, std::set<std::string>& names, int depth) {
  // Containers are followed to depth 64 (16 * 4); names of objects deeper than that are not
  // collected.
  if (depth > kMaxNesting * 4) return;
  switch (value.kind()) {
    case PlistValue::Kind::Array:
      for (const auto& item : *value.array()) collectClassNames(item, names, depth + 1);
      break;
    case PlistValue::Kind::Dictionary:
      for (const auto& [key, item] : *value.dictionary()) collectClassNames(item, names, depth + 1);
      break;
    case PlistValue::Kind::Object:
      // The search stops at an object: a nested record writes a "prop_cls" list of its own when it
      // is encoded.
      if (*value.object()) names.insert((*value.object())->className());
      break;
    default: break;  // plain property-list kinds (keys are texts too)
  }
}

// Returns null for an object that does not preserve state, has no key paths or lies deeper than 16
// levels of nesting. The outermost object has depth 0.
WBRestorableViewDataRef capture(const KeyValueObservable& object, std::optional<std::string> identifier,
                                std::optional<std::vector<WBRestorableObjectIdentifier>> path, int depth) {
  if (!visualStatePreserving(&object) || depth > kMaxNesting) return nullptr;
  auto keyPaths = WBRestorableViewData::persistantStateKeyPathsForObject(object);
  if (keyPaths.empty()) return nullptr;
  PlistDictionary properties;
  for (const auto& keyPath : keyPaths) {
    const KeyValueObservable* child = object.objectForKeyPath(keyPath);
    // A child that preserves state is stored as a nested record, and its key path is left out when
    // the child yields none. A key path leading straight back to the object is not nested but read
    // as an ordinary value below.
    if (child && child != &object && visualStatePreserving(child)) {
      if (auto nested = capture(*child, std::nullopt, std::nullopt, depth + 1)) properties[keyPath] = PlistValue(nested);
      continue;
    }
    properties[keyPath] = object.valueForKeyPath(keyPath);
  }
  return std::make_shared<WBRestorableViewData>(restorableClassName(object), std::move(identifier),
                                                std::move(properties), std::move(path));
}

}  // namespace

WBRestorableViewData::WBRestorableViewData(std::string originalClass, std::optional<std::string> identifier,
                                           PlistDictionary properties,
                                           std::optional<std::vector<WBRestorableObjectIdentifier>> path)
    : WBRestorableObjectIdentifier(std::move(originalClass), std::move(identifier)),
      properties_(std::move(properties)),
      path_(std::move(path)) {}

// The list is cached by class name, so the first object asked decides for its whole class: the
// answer must not depend on the instance.
std::vector<std::string> WBRestorableViewData::persistantStateKeyPathsForObject(const KeyValueObservable& object) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> cache;
  const std::string& name = restorableClassName(object);
  {
    std::lock_guard lock(mutex);
    // The lock is released before the object is asked, so its code may call back in here without a
    // deadlock. Two threads may then both work out a list; emplace keeps the first and both return
    // that one.
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  std::vector<std::string> keyPaths;
  if (auto* preserving = visualStatePreserving(&object)) {
    // A list of its own, even an empty one, replaces the restorable key paths; the two are not
    // merged.
    if (auto own = preserving->persistantStateKeyPaths())
      keyPaths = std::move(*own);
    else if (auto restorable = preserving->restorableStateKeyPaths())
      keyPaths = std::move(*restorable);
  }
  // Added for a class that can both read and write it, and not a second time when the class
  // already lists it.
  const auto* viewState = object.keyPathRegistry().find("persistentViewState");
  if (viewState && viewState->get && viewState->set &&
      std::find(keyPaths.begin(), keyPaths.end(), "persistentViewState") == keyPaths.end())
    keyPaths.push_back("persistentViewState");
  std::lock_guard lock(mutex);
  return cache.emplace(name, std::move(keyPaths)).first->second;
}

WBRestorableViewDataRef WBRestorableViewData::makeWithObject(const KeyValueObservable& object,
                                                             std::optional<std::string> identifier) {
  return capture(object, std::move(identifier), std::nullopt, 0);
}

WBRestorableViewDataRef WBRestorableViewData::makeWithView(const RestorableView& view,
                                                           const RestorableView& contentView) {
  std::vector<WBRestorableObjectIdentifier> path;
  // Stopping at the content view's superview keeps the content view itself in the path. With
  // content view C holding B, and B holding F, the path of F is C, B and the path of C is empty.
  const RestorableView* stop = contentView.superview();
  int count = 0;
  // Walks upward but inserts at the front, so the path reads from the outermost view down, the
  // order in which viewInWindow descends.
  for (const RestorableView* v = view.superview(); v && v != stop && count < kMaxAncestors; v = v->superview(), ++count)
    path.insert(path.begin(), WBRestorableObjectIdentifier(*v));
  return capture(view, WBRestorableObjectIdentifier(view).identifier(), std::move(path), 0);
}

void WBRestorableViewData::restoreObject(KeyValueObservable& object) const {
  // A subclass of the recorded class is accepted; an object of an unrelated class is left
  // untouched.
  if (!object.keyPathRegistry().isKindOf(originalClass())) return;
  // In the class's order of key paths (a stored dictionary has none); captured key
  // paths the class no longer lists are skipped.
  for (const auto& keyPath : persistantStateKeyPathsForObject(object)) {
    auto found = properties_.find(keyPath);
    // A key path that was not captured leaves the object's present value alone.
    if (found == properties_.end()) continue;
    const PlistValue& value = found->second;
    const auto* stored = value.object();
    if (auto nested = stored ? std::dynamic_pointer_cast<const WBRestorableViewData>(*stored) : nullptr) {
      KeyValueObservable* child = object.objectForKeyPath(keyPath);
      // When the child is gone or no longer preserves state, the nested record is dropped; it must
      // not be set as a value in the child's place.
      if (child && child != &object && visualStatePreserving(child)) nested->restoreObject(*child);
      continue;
    }
    object.setValueForKeyPath(value, keyPath);
  }
}

// Goes down one level for each path entry, then matches the record itself. For F with path C, B
// the candidates are first C, then the subviews of C, then those of B. The first match on a level
// is taken and not reconsidered, so siblings of one class need different identifiers to be told
// apart.
RestorableView* WBRestorableViewData::viewInWindow(RestorableView& contentView) const {
  std::vector<RestorableView*> candidates{&contentView};
  RestorableView* current = nullptr;
  auto step = [&](const WBRestorableObjectIdentifier& identifier) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](RestorableView* v) { return identifier.matchesObject(v); });
    if (it == candidates.end()) return false;
    current = *it;
    candidates = current->subviews();
    return true;
  };
  if (path_)
    for (const auto& identifier : *path_)
      if (!step(identifier)) return nullptr;
  // With an empty path this compares the content view itself, which is how its own record is
  // found.
  return step(*this) ? current : nullptr;
}

std::string WBRestorableViewData::description() const {
  return "<" + className() + " " + originalClass() + (identifier() ? " \"" + *identifier() + "\"" : "") + " " +
         PlistValue(properties_).description() + ">";
}

std::set<std::string> WBRestorableViewData::propertyClassNames(const PlistDictionary& properties) {
  std::set<std::string> names;
  collectClassNames(PlistValue(properties), names, 0);
  return names;
}

void WBRestorableViewData::encodeWithCoder(KeyedArchiver& coder) const {
  WBRestorableObjectIdentifier::encodeWithCoder(coder);
  auto names = propertyClassNames(properties_);
  // Lists the classes used among the properties so that decode can admit them before it reads
  // "props". The set is sorted, so equal properties give the same list.
  if (!names.empty()) coder.encodeObject(PlistArray(names.begin(), names.end()), "prop_cls");
  coder.encodeObject(properties_, "props");
  // An empty path is still written, because it means the content view; a missing one marks a
  // record made without a view.
  if (path_) {
    PlistArray path;
    for (const auto& identifier : *path_)
      path.emplace_back(PlistObjectRef(std::make_shared<WBRestorableObjectIdentifier>(identifier)));
    coder.encodeObject(path, "path");
  }
}

PlistObjectRef WBRestorableViewData::decode(KeyedUnarchiver& coder) {
  auto [cls, id] = decodeBase(coder);
  // The plain kinds are admitted without being listed; an archive without "prop_cls" can therefore
  // hold these and nothing more.
  KeyedUnarchiver::ClassSet allowed{KeyedArchiver::kStringClass, KeyedArchiver::kNumberClass,
                                    KeyedArchiver::kDataClass,   KeyedArchiver::kDateClass,
                                    KeyedArchiver::kArrayClass,  KeyedArchiver::kDictionaryClass,
                                    KeyedArchiver::kNullClass};
  // Must be read before "props", whose allowed classes it extends.
  PlistValue names = coder.decodeObject("prop_cls", {KeyedArchiver::kArrayClass, KeyedArchiver::kStringClass});
  if (!names.isNone() && !names.isArray()) malformed("class names expected");
  if (names.isArray()) {
    // A copy taken once, so the lock is not held while the archive is read.
    auto known = viewStateValueClasses();
    for (const auto& name : *names.array()) {
      if (!name.isString()) malformed("class name expected");
      // Only this program's view-state classes: a state file never chooses what it builds.
      if (!known.count(*name.string())) raisePlistFailure("Data", "class not allowed", {{"Class", *name.string()}});
      allowed.insert(*name.string());
    }
  }
  PlistValue properties = coder.decodeObject("props", allowed);
  if (!properties.isDictionary()) malformed("properties expected");
  std::optional<std::vector<WBRestorableObjectIdentifier>> path;
  PlistValue pathValue =
      coder.decodeObject("path", {KeyedArchiver::kArrayClass, WBRestorableObjectIdentifier::kClassName});
  if (pathValue.isArray()) {
    path.emplace();
    for (const auto& item : *pathValue.array()) {
      const auto* object = item.object();
      auto identifier = object ? std::dynamic_pointer_cast<const WBRestorableObjectIdentifier>(*object) : nullptr;
      // One bad entry rejects the record, since a shortened path could lead to a different view.
      if (!identifier) malformed("identifier expected");
      path->push_back(*identifier);
    }
  } else if (!pathValue.isNone()) {
    malformed("path expected");
  }
  return std::make_shared<WBRestorableViewData>(std::move(cls), std::move(id), std::move(*properties.dictionary()),
                                                std::move(path));
}

// The inherited comparison covers class name and identifier; properties and path must agree as
// well, and a missing path differs from an empty one.
bool WBRestorableViewData::isEqual(const PlistObject& other) const {
  auto* o = dynamic_cast<const WBRestorableViewData*>(&other);
  if (!o || !WBRestorableObjectIdentifier::operator==(*o)) return false;
  return PlistValue(properties_) == PlistValue(o->properties_) && path_ == o->path_;
}

void WBRestorableViewData::registerArchivedClasses() {
  WBRestorableObjectIdentifier::registerArchivedClass();
  static std::once_flag once;
  std::call_once(once, [] {
    // The base identifier class is named as parent, mirroring the C++ inheritance.
    kavrell::registerArchivedClass(kClassName, {WBRestorableObjectIdentifier::kClassName, "NSObject"}, decode);
  });
}

std::set<std::string> WBRestorableViewData::viewStateValueClasses() {
  std::lock_guard lock(classesMutex());
  std::set<std::string> classes = extraValueClasses();
  // Added on every call so that nested records can be decoded without anyone having registered
  // them.
  classes.insert({kClassName, WBRestorableObjectIdentifier::kClassName});
  return classes;
}

// Call this before decoding state that holds such objects, or decode raises "class not allowed".
// Registering a name twice has no further effect, and names are not removed again.
void WBRestorableViewData::registerViewStateValueClass(const std::string& className) {
  std::lock_guard lock(classesMutex());
  extraValueClasses().insert(className);
}

}  // namespace kavrell
