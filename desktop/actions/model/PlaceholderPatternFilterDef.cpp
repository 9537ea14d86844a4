/*
 * Stands in for differing patterns in the editor, recognised by its C++ type because it carries no
 * data.
 */
#include "desktop/actions/model/PlaceholderPatternFilterDef.h"

#include <typeinfo>

namespace kavrell {

std::shared_ptr<PatternFilterDef> PlaceholderPatternFilterDef::filterDefPlaceholder() {
  return std::make_shared<PlaceholderPatternFilterDef>();
}

bool PlaceholderPatternFilterDef::multiplePatternsPlaceholder(const PatternFilterDef& definition) {
  return dynamic_cast<const PlaceholderPatternFilterDef*>(&definition) != nullptr;
}

// Compares exact types, so an object of a derived class would not count as equal.
bool PlaceholderPatternFilterDef::isEqual(const PlistObject& other) const {
  return typeid(other) == typeid(PlaceholderPatternFilterDef);
}

// Needs a shared_ptr owner already, or shared_from_this() throws.
FilterDefinition::Ref PlaceholderPatternFilterDef::copy() const {
  return std::const_pointer_cast<FilterDefinition>(shared_from_this());
}

}  // namespace kavrell
