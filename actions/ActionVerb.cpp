/*
 * Supplies what the verbs have in common: the log description, equality, and the table that ties
 * each stored class name to its decoder. verbClasses fills that table before it returns the
 * accepted names for the unarchiver, and mutableVerb then takes the editable verb out of the
 * decoded value.
 */
#include "actions/ActionVerb.h"

#include <cstdio>
#include <mutex>

#include "actions/CaptureVerb.h"
#include "actions/MergeVerb.h"
#include "actions/RepairVerb.h"
#include "actions/StackVerb.h"
#include "processing/FilterDefinition.h"

namespace kavrell {

void ActionVerb::setupCommand(ArchiveCommandSettings&, URLResourceChaparone*) const {}

std::string ActionVerb::description() const {
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return className() + "." + address + "(" + displayDescription() + ")";
}

bool ActionVerb::isEqual(const PlistObject& other) const {
  // The class names are compared before sameFields runs, so an override is handed a verb of its
  // own class name.
  auto verb = dynamic_cast<const ActionVerb*>(&other);
  return verb && verb->className() == className() && sameFields(*verb);
}

// Removes const without copying: the result shares the object with value, so an edit is visible to
// every holder. An object that is not a verb gives null.
ActionVerb::Ref mutableVerb(const PlistValue& value) {
  const PlistObjectRef* object = value.object();
  if (!object) return nullptr;
  return std::const_pointer_cast<ActionVerb>(std::dynamic_pointer_cast<const ActionVerb>(*object));
}

namespace {
// For verbs with no stored fields a new object is already the complete result, so the unarchiver
// is not read.
template <typename T>
PlistObjectRef decodeWithoutFields(KeyedUnarchiver&) {
  return std::make_shared<T>();
}
}  // namespace

void ActionVerb::registerForKeyedCoding() {
  static std::once_flag once;
  // Threads that call at the same time wait here until the whole table is filled.
  std::call_once(once, [] {
    // The capture verb's items and older exclusions, the merge verb's pickers.
    FilterDefinition::registerArchivedClasses();
    LayerPicker::registerForKeyedCoding();
    // The superclass chains run from the nearest class outwards, so the stack verbs name StackVerb
    // before ActionVerb.
    const std::vector<std::string> verb{kClassName, "NSObject"};
    const std::vector<std::string> stackVerb{StackVerb::kClassName, kClassName, "NSObject"};
    registerArchivedClass(kClassName, {"NSObject"}, decodeWithoutFields<ActionVerb>);
    registerArchivedClass(CompactVerb::kClassName, verb, decodeWithoutFields<CompactVerb>);
    registerArchivedClass(VerifyVerb::kClassName, verb, decodeWithoutFields<VerifyVerb>);
    registerArchivedClass(CaptureVerb::kClassName, verb, CaptureVerb::decode);
    registerArchivedClass(MergeVerb::kClassName, verb, MergeVerb::decode);
    registerArchivedClass(RepairVerb::kClassName, verb, RepairVerb::decode);
    registerArchivedClass(StackVerb::kClassName, verb, StackVerb::decode);
    registerArchivedClass(CascadeVerb::kClassName, stackVerb, CascadeVerb::decode);
    registerArchivedClass(VerifyStackVerb::kClassName, stackVerb, VerifyStackVerb::decode);
  });
}

KeyedUnarchiver::ClassSet ActionVerb::verbClasses() {
  registerForKeyedCoding();
  return archivedClassesDerivedFrom(kClassName);
}

}  // namespace kavrell
