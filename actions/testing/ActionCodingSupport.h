// Test helpers for the action model's keyed coding: round trips through a keyed archive
// and the fields an archived object stores, as the archive itself holds them.
#pragma once

#include <map>
#include <string>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell::testing {

// The object archived and decoded again under the given allowed classes.
PlistObjectRef archivedRoundTrip(const PlistObjectRef& object, const KeyedUnarchiver::ClassSet& allowed);

// The fields of the first archived object of the class: key -> "bool", "integer", "real",
// or the class name of the object it refers to ("NSString" for texts, "nil" for none).
std::map<std::string, std::string> archivedFields(const PlistData& archive, const std::string& className);

}  // namespace kavrell::testing
