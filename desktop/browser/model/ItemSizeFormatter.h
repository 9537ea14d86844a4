// ItemSizeFormatter: the text of an item size in the browser's columns and info fields:
// "undetermined" for a size not known (-1), else the readable size ("1.2 MB"). Never
// parses. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class ItemSizeFormatter {
 public:
  // For a number: "undetermined" when negative (unknown sizes are -1), else the readable
  // size; for any other value its description; none for none.
  std::optional<std::string> stringForObjectValue(const PlistValue& value) const;
  static std::string stringForSize(int64_t size);
  // Editing a size is not possible: always false, with no error text.
  bool getObjectValue(const std::string& text, PlistValue* value, std::string* errorDescription) const;
};

}  // namespace kavrell
