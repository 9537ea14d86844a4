// ImpermanentValues: small view settings the monitor keeps per archive or per action
// ("sizeMode", "actionDetails", ...) in its values, under a name space ("KLImpermanent"
// unless given): identifier -> record of key -> value plus "_timestamp", the record's last
// change or refresh. Reading a record older than 28 days refreshes its timestamp, and
// culling (at each launch) drops records untouched for 182 days, so a record in use is
// never culled. Stored values of the wrong shape read as none. Runs on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "monitor/model/MonitorValueStore.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ImpermanentValues {
 public:
  static constexpr const char* kDefaultNameSpace = "KLImpermanent";
  static constexpr const char* kTimestampKey = "_timestamp";
  static constexpr int64_t kRefreshSeconds = 2419200;
  static constexpr int64_t kCullSeconds = 15724800;

  using Clock = std::function<PlistDate()>;

  ImpermanentValues(std::shared_ptr<MonitorValueStore> values, Clock clock);

  PlistValue impermanentValueForKey(const std::string& key, const std::string& identifier,
                                    const std::string& nameSpace = kDefaultNameSpace);
  // None removes the key; a value equal to the stored one writes nothing.
  void setImpermanentValue(const PlistValue& value, const std::string& key, const std::string& identifier,
                           const std::string& nameSpace = kDefaultNameSpace);
  void cullOrphanedImpermanentValuesInNameSpace(const std::optional<std::string>& nameSpace = std::nullopt);

 private:
  PlistDictionary recordsOf(const std::string& nameSpace) const;
  bool olderThan(const PlistDictionary& record, int64_t seconds) const;

  std::shared_ptr<MonitorValueStore> values_;
  Clock clock_;
};

}  // namespace kavrell
