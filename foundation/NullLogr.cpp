/*
 * Drops log records but still answers with child lines; one once flag serves all instances, even
 * when first calls race.
 */
#include "foundation/NullLogr.h"

#include <mutex>

#include "platform/SystemLog.h"

namespace kavrell {

LogLine NullLogr::log(int, const LogLine& parent, const std::string&, bool) {
  static std::once_flag notice;
  std::call_once(notice, [] { SystemLog::write(SystemLog::Type::Default, "log output is being discarded"); });
  return parent ? parent->next() : nullptr;
}

}  // namespace kavrell
