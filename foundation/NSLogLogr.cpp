/*
 * Turns a classification into a system log type, then asks whether that type is enabled before
 * writing.
 */
#include "foundation/NSLogLogr.h"

#include "platform/SystemLog.h"

namespace kavrell {

LogLine NSLogLogr::log(int classification, const LogLine& parent, const std::string& message, bool) {
  SystemLog::Type type;
  switch (classification) {
    case kLogWarning:
    case kLogFailure: type = SystemLog::Type::Error; break;
    case kLogMinutia:
    case kLogDetails: type = SystemLog::Type::Info; break;
    // Leaves before the write, so no enabled type can let this one through.
    case kLogSubrosa: return parent;
    case kLogDebug: type = SystemLog::Type::Debug; break;
    default: type = SystemLog::Type::Default; break;
  }
  if (SystemLog::isEnabled(type)) SystemLog::write(type, message);
  return parent;
}

}  // namespace kavrell
