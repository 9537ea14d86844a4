#include "desktop/browser/model/ItemSizeFormatter.h"

#include "foundation/HumanReadableString.h"

namespace kavrell {

std::string ItemSizeFormatter::stringForSize(int64_t size) {
  // Only -1 occurs for an unknown size; any other negative would read as some
  // exabytes, so it is not known either.
  if (size < 0) return "undetermined";
  return stringWithReadableSize(uint64_t(size));
}

std::optional<std::string> ItemSizeFormatter::stringForObjectValue(const PlistValue& value) const {
  if (value.isNone()) return std::nullopt;
  if (value.kind() == PlistValue::Kind::Unsigned) return stringWithReadableSize(value.unsignedValue());
  if (value.isNumber()) return stringForSize(value.intValue());
  return value.description();
}

bool ItemSizeFormatter::getObjectValue(const std::string&, PlistValue*, std::string*) const { return false; }

}  // namespace kavrell
