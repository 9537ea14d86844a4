// PlaceholderPatternFilterDef: the row that stands for differing patterns when several
// items are edited at once. It has no fields of its own, copies as itself, has an empty
// canonical text and equals every other placeholder. Shared like any definition.
#pragma once

#include <memory>

#include "processing/PatternFilterDef.h"

namespace kavrell {

class PlaceholderPatternFilterDef : public PatternFilterDef {
 public:
  static constexpr const char* kClassName = "PlaceholderPatternFilterDef";

  // A new placeholder.
  static std::shared_ptr<PatternFilterDef> filterDefPlaceholder();
  // Whether the definition is a placeholder.
  static bool multiplePatternsPlaceholder(const PatternFilterDef& definition);

  std::string className() const override { return kClassName; }
  std::string description() const override { return ""; }
  bool isEqual(const PlistObject& other) const override;
  Ref copy() const override;
};

}  // namespace kavrell
