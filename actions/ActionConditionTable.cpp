// The table of condition kinds: tag, stored identifier, class and decoder.
#include <array>
#include <mutex>

#include "actions/ActionCondition.h"
#include "actions/ApplicationCondition.h"
#include "actions/CancelStartupCondition.h"
#include "actions/LoginCondition.h"
#include "actions/PowerCondition.h"
#include "actions/SizeCondition.h"
#include "actions/TimeCondition.h"
#include "actions/WatchVolumeCondition.h"
#include "foundation/KLException.h"

namespace kavrell {

namespace {

// One row of the table. The two function pointers let code that knows only a tag or a stored class
// name make or decode the concrete type.
struct ConditionKind {
  const char* identifier;
  const char* className;
  std::vector<std::string> superclasses;
  ActionConditionRef (*make)();
  PlistObjectRef (*decode)(KeyedUnarchiver&);
};

// Gives every kind the same signature, so its address fits the row's make pointer; the new object
// is returned as the base type.
template <class Kind>
ActionConditionRef makeKind() {
  return std::make_shared<Kind>();
}

// Builds a row from the type, so class name, maker and decoder cannot disagree. The caller lists
// just the classes between the kind and ActionCondition, nearest first: for CancelFreeCondition,
// "SizeCondition" becomes SizeCondition, ActionCondition, NSObject.
template <class Kind>
ConditionKind kind(const char* identifier, std::vector<std::string> superclasses) {
  superclasses.push_back(ActionCondition::kClassName);
  superclasses.push_back("NSObject");
  return {identifier, Kind::kClassName, std::move(superclasses), makeKind<Kind>,
          ActionCondition::decodeKind<Kind>};
}

// Position i holds tag i + 1.
const std::vector<ConditionKind>& conditionKinds() {
  // The order of rows is the numbering of tags, so a row must not be moved or inserted in between:
  // CancelBetween, at position 4, is tag 5. The number of rows must match kLastTag, since
  // kindForTag indexes without asking for the size.
  static const std::vector<ConditionKind> kinds = {
      kind<CancelSourceCondition>("CancelNoSource", {"SourceCondition", "WatchVolumeCondition"}),
      kind<HoldSourceCondition>("HoldNoSource", {"SourceCondition", "WatchVolumeCondition"}),
      kind<CancelRepositoryCondition>("CancelNoArchive", {"RepositoryCondition", "WatchVolumeCondition"}),
      kind<HoldRepositoryCondition>("HoldNoArchive", {"RepositoryCondition", "WatchVolumeCondition"}),
      kind<CancelBetweenCondition>("CancelBetween", {"TimeCondition"}),
      kind<CancelFreeCondition>("CancelFree", {"SizeCondition"}),
      kind<CancelLoginCondition>("CancelLogin", {"LoginCondition"}),
      kind<StopLoginCondition>("StopLogin", {"LoginCondition"}),
      kind<HoldLoginCondition>("HoldLogin", {"LoginCondition"}),
      kind<StopTimeCondition>("StopTime", {"TimeCondition"}),
      kind<StopIntervalCondition>("StopInterval", {"TimeCondition"}),
      kind<CancelApplicationCondition>("CancelAppOpen", {"ApplicationCondition"}),
      kind<HoldApplicationCondition>("HoldAppOpen", {"ApplicationCondition"}),
      kind<StopApplicationCondition>("StopAppOpen", {"ApplicationCondition"}),
      kind<CancelPowerCondition>("CancelPower", {"PowerCondition"}),
      kind<HoldPowerCondition>("HoldPower", {"PowerCondition"}),
      kind<StopPowerCondition>("StopPower", {"PowerCondition"}),
      kind<CancelRepositorySizeCondition>("CancelArchiveSize", {"RepositorySizeCondition", "SizeCondition"}),
      kind<CancelStartupCondition>("CancelStartup", {}),
  };
  return kinds;
}

const ConditionKind* kindForTag(int tag) {
  // Keeps the index within the table; tag 0 would otherwise wrap to a huge position, while tag 19
  // reads position 18.
  if (tag < ActionCondition::kFirstTag || tag > ActionCondition::kLastTag) return nullptr;
  return &conditionKinds()[size_t(tag - ActionCondition::kFirstTag)];
}

// Searches in tag order and returns the first match. Tags start at 1, which leaves 0 free to mean
// no match. The test is a plain function pointer, so a lambda passed here cannot capture, and the
// value travels as its own argument.
int tagWhere(bool (*matches)(const ConditionKind&, const std::string&), const std::string& value) {
  for (int tag = ActionCondition::kFirstTag; tag <= ActionCondition::kLastTag; ++tag) {
    if (matches(*kindForTag(tag), value)) return tag;
  }
  return 0;
}

}  // namespace

ActionConditionRef ActionCondition::conditionWithTag(int tag) {
  const ConditionKind* kind = kindForTag(tag);
  if (!kind) throw KLException(KLException::Bug, "no condition of that tag").setLongLongDetail(tag, "Tag");
  return kind->make();
}

int ActionCondition::tagForIdentifier(const std::string& identifier) {
  // One side is a std::string, so this compares the text and not the addresses.
  return tagWhere([](const ConditionKind& kind, const std::string& value) { return value == kind.identifier; },
                  identifier);
}

std::string ActionCondition::identifierForTag(int tag) {
  const ConditionKind* kind = kindForTag(tag);
  return kind ? kind->identifier : "";
}

// className is virtual, so the search uses the object's actual class even when called through a
// base reference.
int ActionCondition::tag() const {
  return tagWhere([](const ConditionKind& kind, const std::string& value) { return value == kind.className; },
                  className());
}

std::string ActionCondition::identifier() const { return identifierForTag(tag()); }

// Lists the kinds' own class names and not their superclasses, so a document naming an abstract
// class falls outside the allowed set.
std::set<std::string> ActionCondition::archivedClassNames() {
  std::set<std::string> names;
  for (const ConditionKind& kind : conditionKinds()) names.insert(kind.className);
  return names;
}

void ActionCondition::registerForKeyedCoding() {
  static std::once_flag once;
  // A second caller waits until the first has registered every kind, so none goes on with half the
  // table known.
  std::call_once(once, [] {
    for (const ConditionKind& kind : conditionKinds()) {
      registerArchivedClass(kind.className, kind.superclasses, kind.decode);
    }
  });
}

ActionConditionRef ActionCondition::fromDecodedValue(const PlistValue& value) {
  const PlistObjectRef* object = value.object();
  // Shares ownership of the decoded object without copying it. An object of another class gives
  // null here, which passes through the const cast and is returned as nullptr.
  auto condition = object ? std::dynamic_pointer_cast<const ActionCondition>(*object) : nullptr;
  // Decoders make each condition anew, so the one holder may change it.
  return std::const_pointer_cast<ActionCondition>(condition);
}

}  // namespace kavrell
