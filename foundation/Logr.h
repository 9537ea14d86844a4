// Logr: the one logger of every program. A record is one line (date, seven-character
// classification, message, dotted line identifier) written "in" a parent line; callers
// never wait: formatting, the rate limit and writing happen on the serial queue
// "log.writer". Writers (RotatingLogr, FileLogr, RedirectFileLogr, NSLogLogr, NullLogr)
// override logCString/flush/close. Every record call returns the identifier of the
// line it wrote, to be passed as the parent of nested records; a null parent is the root.
//
// Line text: "yyyy-MM-dd HH:mm:ss.SSS Z <classification> <message> [<identifier>]" in
// local time (for example "2026-12-13 07:25:14.123 +0000 Warning disk slow [2.7395412.4711.3]"),
// then escaped to 7-bit ASCII (encodeLogText) and ended with "\n" by the writer.
//
// The 7-bit escape (decodeLogText reverses it exactly, for any byte string):
//   "\\"          a backslash
//   "\uXXXX"      a well-formed UTF-8 character U+0080..U+FFFF (4 lowercase hex digits)
//   "\UXXXXXXXX"  a well-formed UTF-8 character above U+FFFF (8 lowercase hex digits)
//   "\xHH"        any other byte: bytes of malformed UTF-8, NUL, line breaks and the other
//                 control characters (so a record is always one line of the file)
// Printable ASCII and the tab stand as themselves.
//
// Threads: every static operation may be called from any thread. Instance record
// operations likewise; the clock (setClock) is set before the logger is used.
// Writers that override logCString or flush must call stopQueue() first in their
// destructor, so no queued write runs on a half-destroyed writer.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/LogLineIdent.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"

namespace kavrell {

class KLException;
struct ErrorValue;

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

// Maps a detail key to the classification it is logged at (numbers 0-9).
using LogClassMap = PlistDictionary;
using LogClock = std::function<PlistDate()>;

// Exception reasons are flattened: each newline becomes " | ", then every other
// control character (and DEL) becomes "?".
std::string FlattenLogString(const std::string& text);
// Logs the current backtrace at "#debug#" at the root, as an exception record whose
// reason is "stack trace: <text>".
void LogStackTrace(const std::string& text);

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
  static LogLine debugFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static LogLine log(int classification, const LogLine& parent, const std::string& key, const PlistValue& value);
  // A hexadecimal dump of data under key; with tail > 0 a long dump shows only its
  // first and last bytes (tail rounded up to 64).
  static LogLine log(int classification, const LogLine& parent, const std::string& key, const PlistData& data,
                     size_t tail);

  // Exception and error records.
  static LogLine logException(const std::exception& e);
  static LogLine log(int classification, const std::exception& e);
  static LogLine log(int classification, const LogLine& parent, const std::exception& e);
  // Only when the exception is not the one logged last (else nothing, and none).
  static LogLine logNewException(const std::exception& e);
  static LogLine logNewException(int classification, const std::exception& e);
  static LogLine log(int classification, const LogLine& parent, const ErrorValue& error);
  static LogLine logDebugError(const ErrorValue& error);
  // The message (empty: the error's description, else "Unexpected error") at the root,
  // with an "IO" "general problem" exception carrying the error under it.
  static LogLine logError(int classification, const std::string& message, const ErrorValue& error);
  static LogLine logMessageWithExceptionDetails(int classification, const LogLine& parent,
                                                const std::string& message, const KLException* e);

  // Placeholder lines, written once per key.
  static LogLine logLineForKey(const std::string& key);
  static void setLogLine(const LogLine& line, const std::string& key);
  static LogLine logPlaceholder(int classification, const LogLine& parent, const std::string& message,
                                const std::string& key);
  static LogLine logPlaceholder(int classification, const LogLine& parent, const std::string& message,
                                const std::string& key, const std::exception* byException);

  // The diagnostic view of a package set: its summary and its record descriptions
  // (joined into lines of about 500 characters). An empty description uses the summary.
  static LogLine logPackageSet(int classification, const LogLine& parent, const std::string& description,
                               const std::string& summary, const std::vector<std::string>& recordDescriptions);

  static LogLine logStartProcess(const char* nameAndVersion);
  static LogLine logStopProcess(const char* nameAndVersion, int exitStatus);
  static LogLine rootLogLine();
  static std::string nameOfClassification(int classification);
  // The index of the equal name; -1 when none is equal.
  static int classificationFromName(const std::string& name);

  // The program's number, the first number of every line identifier (1 client, 2 engine,
  // 3 scheduler, 4 monitor, 5 command-line tool, 6 services, 7 hoist, 8 switchboard).
  // Set it at start, before the first record: the root line is made once.
  static void setApplicationNumber(uint64_t number);
  static uint64_t applicationNumber();
  // Middle number of the root line for a local date: day ordinal in the Gregorian era
  // times 100, plus the hundredths of the day of the minute.
  static uint64_t rootDayNumber(const std::tm& local);

  static std::string formatLogDate(PlistDate date);
  static std::string encodeLogText(const std::string& text);
  static std::string decodeLogText(const std::string& text);
  // The arguments with the values of secret options (--password x, --password=x,
  // --passphrase, --key, --secret, --token and their *-password style variants, and the
  // short password option: -p x, -px; and beginnings of --password and --passphrase, which
  // the option scanner accepts for the whole name) replaced by asterisks.
  static std::vector<std::string> maskedArguments(const std::vector<std::string>& arguments);
  // Error user-information keys logged at "#debug#".
  static const LogClassMap& errorLogClassifications();

  // Instance operations (writers override logCString, flush and close).
  virtual LogLine log(int classification, const LogLine& parent, const std::string& message, bool instance);
  LogLine logKeyValue(int classification, const LogLine& parent, const std::string& key, const PlistValue& value);
  LogLine logDictionary(int classification, const LogClassMap* map, const LogLine& parent,
                        const PlistDictionary& dictionary);
  LogLine logErrorRecord(int classification, const LogClassMap* map, const LogLine& parent, const ErrorValue& error);
  // classification -1: the exception's preferred classification.
  LogLine logExceptionRecord(int classification, const LogClassMap* map, const LogLine& parent,
                             const std::exception& e);
  LogLine logDataDump(int classification, const LogLine& parent, const std::string& key, const PlistData& data,
                      size_t tail);
  bool isNewException(const std::exception& e) const;
  std::string formatMessage(const std::string& message, PlistDate date, const LogLine& line,
                            int classification) const;
  // Writes a record made earlier, elsewhere, under its own line and date (the records a
  // stand-in held while this logger was being made).
  void logRecordMadeEarlier(int classification, const LogLine& line, PlistDate date, const std::string& message);
  // Encodes the text and hands it to logCString (on the logger queue).
  void logMessage(const std::string& text);
  virtual void logCString(const char* text);
  // Releases the lines held by the rate limit (on the logger queue).
  void unspoolTailAt(PlistDate date);
  virtual void flush();
  virtual void close();

  // The clock that dates records and drives the rate limit (tests replace it).
  void setClock(LogClock clock);
  PlistDate now() const;

 protected:
  Logr();
  const DispatchQueue& loggerQueue() const { return loggerQueue_; }
  // Runs block on the logger queue and waits; runs it at once when already on it.
  void syncOnLoggerQueue(const std::function<void()>& block);
  // Waits for every queued block; writers call it first in their destructors.
  void stopQueue();
  // After a write failure on the logger queue: closes and forgets the shared logger
  // when it is this one, without waiting for this logger's queue.
  void releaseSharedLoggerAfterFailure();

 private:
  void writeStep(const std::string& message, PlistDate date, const LogLine& line, int classification);
  void rateLimit(std::string text);
  LogLine logExceptionBody(int classification, const LogClassMap* map, const LogLine& parent, const std::exception& e);
  void logBacktrace(const LogLine& parent, const std::vector<void*>& addresses);
  void dumpLine(const LogLine& header, const PlistData& data, size_t offset);

  DispatchQueue loggerQueue_;
  LogClock clock_;
  // The exception last written as a record: a KLException by its identity (which
  // expires with its last copy, so a later exception at the same address is new),
  // any other exception by its address.
  mutable std::mutex lastExceptionLock_;
  std::weak_ptr<const void> lastExceptionIdentity_;
  const void* lastExceptionAddress_ = nullptr;
  // Rate limit state, used only on the logger queue.
  int64_t hotCount_ = 0;
  std::optional<PlistDate> lastHotTime_;
  std::optional<std::vector<std::string>> tailLines_;
  std::optional<std::vector<std::string>> tailLines2_;
  // Backtraces printed recently, by tag.
  std::mutex backtraceLock_;
  std::optional<std::map<uint64_t, std::vector<void*>>> taggedBacktraces_;
  std::map<uint64_t, PlistDate> backtraceDates_;
};

}  // namespace kavrell
