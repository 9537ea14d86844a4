/*
 * Keeps all records of a name space as one dictionary under one key of the value store. A change
 * reads that dictionary, edits a copy and writes the whole back, so calls must not interleave.
 * Reads and writes both move a record's timestamp forward, and culling goes by that timestamp
 * alone.
 */
#include "monitor/model/ImpermanentValues.h"

namespace kavrell {

ImpermanentValues::ImpermanentValues(std::shared_ptr<MonitorValueStore> values, Clock clock)
    : values_(std::move(values)), clock_(std::move(clock)) {}

PlistDictionary ImpermanentValues::recordsOf(const std::string& nameSpace) const {
  const PlistValue stored = values_->valueForKey(nameSpace);
  if (const PlistDictionary* records = stored.dictionary()) return *records;
  return {};
}

// The age must exceed the limit: a record of exactly 28 days is not refreshed yet. Without a date
// as timestamp a record never counts as old, so it is neither refreshed nor culled.
bool ImpermanentValues::olderThan(const PlistDictionary& record, int64_t seconds) const {
  auto stamp = record.find(kTimestampKey);
  if (stamp == record.end() || !stamp->second.date()) return false;
  return clock_() - *stamp->second.date() > std::chrono::seconds(seconds);
}

PlistValue ImpermanentValues::impermanentValueForKey(const std::string& key, const std::string& identifier,
                                                     const std::string& nameSpace) {
  PlistDictionary records = recordsOf(nameSpace);
  auto found = records.find(identifier);
  if (found == records.end() || !found->second.dictionary()) return {};
  PlistDictionary record = *found->second.dictionary();
  // The refresh comes before the key is looked up, so asking for a key the record lacks also keeps
  // the record alive. The age limit spares a write on most reads.
  if (olderThan(record, kRefreshSeconds)) {
    record[kTimestampKey] = PlistValue(clock_());
    found->second = PlistValue(record);
    values_->setValue(PlistValue(records), nameSpace);
  }
  auto value = record.find(key);
  return value == record.end() ? PlistValue() : value->second;
}

void ImpermanentValues::setImpermanentValue(const PlistValue& value, const std::string& key,
                                            const std::string& identifier, const std::string& nameSpace) {
  PlistDictionary records = recordsOf(nameSpace);
  PlistDictionary record;
  if (auto found = records.find(identifier); found != records.end() && found->second.dictionary())
    record = *found->second.dictionary();
  auto stored = record.find(key);
  const PlistValue current = stored == record.end() ? PlistValue() : stored->second;
  // The kind is compared as well, so a value that equals the stored one but has another kind is
  // still written. Removing an absent key ends here too and creates no record.
  if (current == value && current.kind() == value.kind()) return;
  if (value.isNone()) {
    record.erase(key);
  } else {
    record[key] = value;
  }
  record[kTimestampKey] = PlistValue(clock_());
  records[identifier] = PlistValue(record);
  values_->setValue(PlistValue(records), nameSpace);
}

void ImpermanentValues::cullOrphanedImpermanentValuesInNameSpace(const std::optional<std::string>& nameSpace) {
  const std::string name = nameSpace.value_or(kDefaultNameSpace);
  PlistDictionary records = recordsOf(name);
  bool removed = false;
  for (auto it = records.begin(); it != records.end();) {
    const PlistDictionary* record = it->second.dictionary();
    if (record && olderThan(*record, kCullSeconds)) {
      // erase returns the next entry; advancing the erased iterator would be invalid.
      it = records.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) values_->setValue(PlistValue(records), name);
}

}  // namespace kavrell
