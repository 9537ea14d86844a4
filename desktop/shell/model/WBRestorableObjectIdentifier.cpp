/*
 * Pairs an object's class name with its optional user-interface identifier, compares that pair
 * with live objects and archives it. The pair is taken from an object when state is captured, and
 * matchesObject later tests candidates in the rebuilt window against it. decodeBase is kept apart
 * from decode so that a derived class can read the same two keys before its own.
 */
#include "desktop/shell/model/WBRestorableObjectIdentifier.h"

#include <functional>
#include <mutex>

namespace kavrell {

WBRestorableObjectIdentifier::WBRestorableObjectIdentifier(const KeyValueObservable& object)
    : originalClass_(restorableClassName(object)) {
  if (auto* identified = dynamic_cast<const UserInterfaceItemIdentification*>(&object))
    identifier_ = identified->userInterfaceIdentifier();
}

bool WBRestorableObjectIdentifier::matchesObject(const KeyValueObservable* object) const {
  if (!object || restorableClassName(*object) != originalClass_) return false;
  if (auto* identified = dynamic_cast<const UserInterfaceItemIdentification*>(object))
    return identified->userInterfaceIdentifier() == identifier_;
  // An object without user-interface identification matches on its class name alone.
  return true;
}

// Built from the two fields operator== compares, so equal identifiers hash alike; a missing
// identifier adds 0.
size_t WBRestorableObjectIdentifier::hash() const {
  std::hash<std::string> h;
  return h(originalClass_) ^ (identifier_ ? h(*identifier_) : 0);
}

std::string WBRestorableObjectIdentifier::description() const {
  return "<" + className() + " " + originalClass_ + (identifier_ ? " \"" + *identifier_ + "\"" : "") + ">";
}

void WBRestorableObjectIdentifier::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(originalClass_, "class");
  // A missing identifier is left out of the archive, and decodeBase reads the absent key back as
  // none.
  if (identifier_) coder.encodeObject(*identifier_, "id");
}

bool WBRestorableObjectIdentifier::isEqual(const PlistObject& other) const {
  auto* o = dynamic_cast<const WBRestorableObjectIdentifier*>(&other);
  // The cast also succeeds for derived classes such as WBRestorableViewData; comparing class names
  // keeps a bare identifier from equalling a record with the same pair.
  return o && o->className() == className() && *this == *o;
}

std::pair<std::string, std::optional<std::string>> WBRestorableObjectIdentifier::decodeBase(KeyedUnarchiver& coder) {
  const KeyedUnarchiver::ClassSet texts{KeyedArchiver::kStringClass};
  PlistValue cls = coder.decodeObject("class", texts);
  PlistValue identifier = coder.decodeObject("id", texts);
  if (!cls.isString() || !(identifier.isNone() || identifier.isString()))
    raisePlistFailure("Data", "malformed keyed archive", {{"Explanation", "class name expected"}, {".DataBad", true}});
  std::optional<std::string> id;
  if (identifier.isString()) id = *identifier.string();
  return {*cls.string(), std::move(id)};
}

PlistObjectRef WBRestorableObjectIdentifier::decode(KeyedUnarchiver& coder) {
  auto [cls, id] = decodeBase(coder);
  return std::make_shared<WBRestorableObjectIdentifier>(std::move(cls), std::move(id));
}

void WBRestorableObjectIdentifier::registerArchivedClass() {
  static std::once_flag once;
  // The qualified name is needed because this method hides the free function of the same name.
  std::call_once(once, [] { kavrell::registerArchivedClass(kClassName, {"NSObject"}, decode); });
}

}  // namespace kavrell
