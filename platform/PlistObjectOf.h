// The object a property-list value holds, as the class the caller expects.
#pragma once

#include <memory>

#include "platform/PlistValue.h"

namespace kavrell {

// nullptr when the value holds no object or an object of another class.
template <class T>
std::shared_ptr<const T> objectOf(const PlistValue& value) {
  const PlistObjectRef* object = value.object();
  return object ? std::dynamic_pointer_cast<const T>(*object) : nullptr;
}

}  // namespace kavrell
