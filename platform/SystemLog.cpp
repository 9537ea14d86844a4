/*
 * Sends each line to one destination: the sink if one is set, otherwise syslog, or standard error
 * when no logger listens. One mutex guards the sink against being replaced while in use.
 */
#include "platform/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace kavrell {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemLog::Sink& sinkSlot() {
  // Never destroyed: threads still at work while the process exits use it.
  static SystemLog::Sink& sink = *new SystemLog::Sink;
  return sink;
}

int priorityOf(SystemLog::Type type) {
  switch (type) {
    case SystemLog::Type::Error: return LOG_ERR;
    case SystemLog::Type::Default: return LOG_NOTICE;
    case SystemLog::Type::Info: return LOG_INFO;
    case SystemLog::Type::Debug: return LOG_DEBUG;
  }
  return LOG_NOTICE;
}

bool systemLoggerListens() {
  // Tested once per process; a logger that starts later is not noticed.
  static const bool listens = ::access("/dev/log", W_OK) == 0;
  return listens;
}

}  // namespace

void SystemLog::write(Type type, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (sinkSlot()) {
      // Called with the mutex held, so a sink must not call write or setSink itself.
      sinkSlot()(type, message);
      return;
    }
  }
  if (systemLoggerListens()) {
    ::syslog(LOG_USER | priorityOf(type), "%s", message.c_str());
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

bool SystemLog::isEnabled(Type type) {
  // A mask of 0 changes nothing and just returns the current one.
  int mask = ::setlogmask(0);
  return (mask & LOG_MASK(priorityOf(type))) != 0;
}

void SystemLog::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkSlot() = std::move(sink);
}

}  // namespace kavrell
