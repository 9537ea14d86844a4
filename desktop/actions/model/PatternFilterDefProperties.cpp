/*
 * Maps string keys to the four editable fields of a pattern, turning optional text and a flag into
 * one variant and back. Reads go through PatternProperty and writes through SetPatternProperty. An
 * undo reduces its key path to a key and then takes the same write path, so it obeys the same kind
 * checks.
 */
#include "desktop/actions/model/PatternFilterDefProperties.h"

#include "processing/PatternFilterDef.h"

namespace kavrell {
namespace {

// Absent text becomes no value while an empty string stays a text, so an undo can tell the two
// apart.
PatternPropertyValue textValue(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return *text;
}

std::optional<std::string> textOf(const PatternPropertyValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& SimplePatternProperties() {
  static const std::vector<std::string> keys = {kPatternAnchorPath, kPatternSinglePattern,
                                                kPatternPropagateIndefinitely};
  return keys;
}

const std::vector<std::string>& CompletePatternProperties() {
  static const std::vector<std::string> keys = {kPatternCompletePattern};
  return keys;
}

PatternPropertyValue PatternProperty(const PatternFilterDef& definition, const std::string& key) {
  if (key == kPatternAnchorPath) return textValue(definition.anchorPath());
  if (key == kPatternSinglePattern) return textValue(definition.singlePattern());
  if (key == kPatternCompletePattern) return textValue(definition.completePattern());
  if (key == kPatternPropagateIndefinitely) return definition.propagateIndefinitely();
  return std::monostate{};
}

void SetPatternProperty(PatternFilterDef& definition, const std::string& key, const PatternPropertyValue& value) {
  // With "anchorPath" and true, the comparison is true != false, so the call returns. No value
  // gets through for every key. A text under an unknown key also gets through, but then matches no
  // branch below.
  if (std::holds_alternative<bool>(value) != (key == kPatternPropagateIndefinitely) &&
      !std::holds_alternative<std::monostate>(value))
    return;
  if (key == kPatternAnchorPath) definition.setAnchorPath(textOf(value));
  else if (key == kPatternSinglePattern) definition.setSinglePattern(textOf(value));
  else if (key == kPatternCompletePattern) definition.setCompletePattern(textOf(value));
  else if (key == kPatternPropagateIndefinitely) {
    const bool* on = std::get_if<bool>(&value);
    definition.setPropagateIndefinitely(on != nullptr && *on);
  }
}

void UndoPatternProperty(PatternFilterDef& definition, const std::string& keyPath,
                         const std::optional<PatternPropertyValue>& old) {
  // "row.anchorPath" gives "anchorPath"; a path without a dot is the key itself, and one ending in
  // a dot gives an empty key, which matches no field.
  const size_t dot = keyPath.rfind('.');
  const std::string key = dot == std::string::npos ? keyPath : keyPath.substr(dot + 1);
  SetPatternProperty(definition, key, old.value_or(PatternPropertyValue{}));
}

}  // namespace kavrell
