// Logr: the one logger of every program. A record is one line (date, seven-character
// classification, message, dotted line identifier) written "in" a parent line; callers
// never wait: formatting, the rate limit and writing happen on the serial queue
// "log.writer". Writers (RotatingLogr, FileLogr, RedirectFileLogr, NSLogLogr, NullLogr)
// override logCString/flush/close. Every record call returns the identifier of the
// line it wrote, to be passed as the parent of nested records; a null parent is the root.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class KLException;
struct ErrorValue;
class LogLineIdent;
using LogLine = std::shared_ptr<LogLineIdent>;

// Classifications 0-9.
enum LogClass : int {
  kLogPlain = 0,
  kLogRoot = 1,
  kLogCurious = 2,
  kLogCaution = 3,
  kLogWarning = 4,
  kLogFailure = 5,
  kLogMinutia = 6,
  kLogDetails = 7,
  kLogSubrosa = 8,
  kLogDebug = 9,
};

class Logr {
 public:
  virtual ~Logr();

  // The shared logger, made on first use; every class operation below goes through it.
  static std::shared_ptr<Logr> shared();
  static void setSharedLogger(std::shared_ptr<Logr> logger);
  static void closeSharedLogger();

  // Plain records.
  static LogLine log(int classification, const std::string& message);
  static LogLine log(int classification, const LogLine& parent, const std::string& message);
  static LogLine logFormat(int classification, const LogLine& parent, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static LogLine debugMessage(const std::string& message);
  static LogLine log(int classification, const LogLine& parent, const std::string& key, const PlistValue& value);

  // Exception and error records.
  static LogLine logException(const std::exception& e);
  static LogLine log(int classification, const std::exception& e);
  static LogLine log(int classification, const LogLine& parent, const std::exception& e);
  static LogLine logNewException(const std::exception& e);
  static LogLine log(int classification, const LogLine& parent, const ErrorValue& error);
  static LogLine logMessageWithExceptionDetails(int classification, const LogLine& parent,
                                                const std::string& message, const KLException* e);

  // Placeholder lines, written once per key.
  static LogLine logLineForKey(const std::string& key);
  static void setLogLine(const LogLine& line, const std::string& key);
  static LogLine logPlaceholder(int classification, const LogLine& parent, const std::string& message,
                                const std::string& key);
  static LogLine logPlaceholder(int classification, const LogLine& parent, const std::string& message,
                                const std::string& key, const std::exception* byException);

  static LogLine logStartProcess(const char* nameAndVersion);
  static LogLine logStopProcess(const char* nameAndVersion, int exitStatus);
  static LogLine rootLogLine();
  static std::string nameOfClassification(int classification);
  static int classificationFromName(const std::string& name);

  // Instance operations (writers override logCString, flush and close).
  virtual LogLine log(int classification, const LogLine& parent, const std::string& message, bool instance);
  virtual void logCString(const char* text);
  virtual void flush();
  virtual void close();

 protected:
  Logr();
};

}  // namespace kavrell
