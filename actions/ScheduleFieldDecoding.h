// ScheduleFieldDecoding: typed reads of the fields of archived schedules. A field of the
// wrong kind or class raises "Data" "unexpected value in schedule" (with the key), so the
// document that holds the schedule is refused as a whole; an absent field reads as 0, NO
// or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/layer/IndexSet.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

int64_t decodeScheduleInteger(KeyedUnarchiver& coder, const std::string& key);
bool decodeScheduleBool(KeyedUnarchiver& coder, const std::string& key);
std::optional<PlistDate> decodeScheduleDate(KeyedUnarchiver& coder, const std::string& key);
IndexSet decodeScheduleIndexSet(KeyedUnarchiver& coder, const std::string& key);
// A property-list dictionary (of standard values).
std::optional<PlistDictionary> decodeScheduleDictionary(KeyedUnarchiver& coder, const std::string& key);

}  // namespace kavrell
