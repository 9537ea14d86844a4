// PatternFilterDefProperties: a pattern definition's editable fields by name, as the
// pattern editor's cells change them and an owner's undo puts them back: "anchorPath",
// "singlePattern" and "completePattern" (text, or none) and "propagateIndefinitely"
// (a flag). Free functions over PatternFilterDef; same threads as the definition.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavrell {

class PatternFilterDef;

// No value (std::monostate), a text or a flag.
using PatternPropertyValue = std::variant<std::monostate, std::string, bool>;

inline constexpr const char* kPatternAnchorPath = "anchorPath";
inline constexpr const char* kPatternSinglePattern = "singlePattern";
inline constexpr const char* kPatternPropagateIndefinitely = "propagateIndefinitely";
inline constexpr const char* kPatternCompletePattern = "completePattern";

// The fields a simple and a complete row edit.
const std::vector<std::string>& SimplePatternProperties();
const std::vector<std::string>& CompletePatternProperties();

// The field's value; no value for an unknown name.
PatternPropertyValue PatternProperty(const PatternFilterDef& definition, const std::string& key);
// Sets the field; an unknown name or a value of the wrong kind changes nothing. No value
// clears a text field and turns a flag off.
void SetPatternProperty(PatternFilterDef& definition, const std::string& key, const PatternPropertyValue& value);
// The undo of a field edit: sets `keyPath` (its last "."-separated component names the
// field) back to `old`, or to no value when there was none.
void UndoPatternProperty(PatternFilterDef& definition, const std::string& keyPath,
                         const std::optional<PatternPropertyValue>& old);

}  // namespace kavrell
