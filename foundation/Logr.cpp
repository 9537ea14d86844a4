/*
 * Turns messages, property-list values, errors, exceptions and byte dumps into numbered records
 * for one process-wide logger, which is made on first use. The class operations that log pick that
 * logger through shared() and lead to the four-argument log(), which takes the identifier and the
 * time on the calling thread and queues the writing. On the serial queue a record is formatted,
 * passes the rate limit, is escaped and ends in logCString. The rate-limit state belongs to that
 * queue, so flush and close work there too. Lines the limit holds back wait for a slower batch, a
 * flush or a close.
 */
#include "foundation/Logr.h"

#include "platform/Utf8.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <typeinfo>

#include "foundation/FileLogr.h"
#include "foundation/HoldingLogr.h"
#include "foundation/KLException.h"
#include "foundation/NSLogLogr.h"
#include "foundation/NullLogr.h"
#include "platform/SystemLog.h"

namespace kavrell {

namespace {

// Rate limit: 277.78 lines a second sustained; 10,000 and 2,000 lines at that rate.
constexpr int64_t kHotLines = 10000;
constexpr size_t kTailBatch = 2000;
constexpr double kHotSeconds = 35.99971200230399;
constexpr double kTailSeconds = 7.199942400460797;
// Six hours. Until then a backtrace that was already written is named by its tag only.
constexpr double kBacktraceRepeatSeconds = 21600;
constexpr uint64_t kMaxExceptionsPerReason = 59;

// The index is the classification number, so the order is fixed. Each name is seven characters
// wide, which keeps the messages in one column of the log.
const char* const kClassNames[] = {"       ", "-------", "Curious", "Caution", "Warning",
                                   "Failure", "Minutia", "Details", "Subrosa", "#debug#"};

// Guards the shared slot and gCreator. It is taken after gCreationMutex where both are needed, and
// is released before a logger is flushed or closed.
std::mutex gSharedMutex;
// Held while the first shared logger is being made. Other threads wait for it so that
// their records reach the file writer, not the stand-in that serves the maker's own.
std::mutex gCreationMutex;
std::thread::id gCreator;  // the thread making it; no thread otherwise
// Leaked on purpose: the shared logger must outlive every static that logs at exit;
// an exit handler flushes it instead.
std::shared_ptr<Logr>& sharedSlot() {
  static auto* slot = new std::shared_ptr<Logr>();
  return *slot;
}

std::atomic<uint64_t> gApplicationNumber{2};
std::once_flag gRootOnce;
// Leaked like the shared logger: a command thread may still log while the process exits.
LogLine& rootSlot() {
  static auto* root = new LogLine();
  return *root;
}

std::mutex gPlaceholderMutex;
std::map<std::string, LogLine>& placeholders() {
  static auto* map = new std::map<std::string, LogLine>();
  return *map;
}

double secondsBetween(PlistDate later, PlistDate earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

// Formats in two passes, first for the length and then for the text. The first pass uses up its
// argument list, hence the copy. The extra byte is for the terminator and is cut off again; if the
// length cannot be found, the bare format is the answer.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return format;
  std::string text(size_t(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(size_t(length));
  return text;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

// typeid looks at the object behind the reference, so the name is that of the class thrown and not
// std::exception. If demangling fails the mangled name is used; freeing a null pointer is
// harmless.
std::string demangledTypeName(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return text;
}


// Needs exactly this many hexadecimal digits. After a failure value may hold part of a number, so
// callers must use it only when the answer is true. Eight digits just fill the 32 bits.
bool readHex(const std::string& text, size_t at, size_t digits, uint32_t& value) {
  if (at + digits > text.size()) return false;
  value = 0;
  for (size_t k = at; k < at + digits; ++k) {
    char c = text[k];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    value = value * 16 + uint32_t(v);
  }
  return true;
}

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  // Arguments end with a zero byte. Empty ones in the middle are kept, so positions stay right for
  // the masking of values; the last zero byte adds no extra argument.
  while (start < all.size()) {
    size_t stop = all.find('\0', start);
    if (stop == std::string::npos) stop = all.size();
    arguments.push_back(all.substr(start, stop - start));
    start = stop + 1;
  }
  return arguments;
}

bool isSecretOptionName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static const char* const kSecrets[] = {"password", "passphrase", "passwd", "key", "secret", "token", "pass"};
  for (const char* secret : kSecrets) {
    std::string s(secret);
    if (name == s) return true;
    // Variants such as --archive-password or --encryption_key.
    if (name.size() > s.size() + 1 && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      // A separator must stand before the word: "archive-password" matches, while "monkey" ends in
      // "key" after an "n" and does not.
      char before = name[name.size() - s.size() - 1];
      if (before == '-' || before == '_') return true;
    }
  }
  return false;
}

std::shared_ptr<Logr> makeFallbackLogger() {
  // Root gets a logger that is not an NSLogLogr, so the failure report at the end of
  // replaceStandInWithFileLogger is left out for it.
  if (::geteuid() == 0) return std::make_shared<NullLogr>();
  return std::make_shared<NSLogLogr>();
}

// Makes the file writer to replace the stand-in that holds the maker's own records,
// and hands those records to it; when the file writer cannot be made, the fallback
// takes the stand-in's place and its records (and says so when it is the system-log
// writer).
void replaceStandInWithFileLogger(const std::shared_ptr<HoldingLogr>& standIn,
                                  const std::shared_ptr<Logr>& fallback) {
  std::shared_ptr<Logr> file;
  std::exception_ptr problem;
  try {
    file = FileLogr::make();
  } catch (const std::exception&) {
    problem = std::current_exception();
  }
  std::shared_ptr<Logr> installed;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // Someone may have installed another meanwhile: it keeps its place and gets the records.
    if (sharedSlot() == standIn) sharedSlot() = file ? file : fallback;
    // Read under the lock, so that the records go to whichever logger really holds the slot; it is
    // null when the slot was emptied meanwhile.
    installed = sharedSlot();
  }
  if (installed) standIn->handOver(*installed, installed == file);
  // Another logger took the slot while the file writer was being made; nobody else will close this
  // one.
  if (file && installed != file) file->close();
  if (!problem || !dynamic_cast<NSLogLogr*>(fallback.get())) return;
  try {
    std::rethrow_exception(problem);
  } catch (const std::exception& e) {
    // Logged on the fallback directly: the shared slot may by now hold a logger that somebody else
    // installed.
    fallback->log(kLogFailure, Logr::rootLogLine(), "could not create standard logger; logging to console", true);
    fallback->logExceptionRecord(kLogFailure, &KLException::userInfoLogClassifications(), Logr::rootLogLine(), e);
  }
}

void flushSharedLoggerAtExit() {
  std::shared_ptr<Logr> logger;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // The copy keeps the logger alive while it is flushed outside the lock. Flushing waits for the
    // logger's queue, and a block there may need the same lock.
    logger = sharedSlot();
  }
  if (logger) logger->flush();
}

}  // namespace

// Free functions

std::string FlattenLogString(const std::string& text) {
  // Newlines are LF, VT, FF, CR, NEL (U+0085) and the line and paragraph separators
  // (U+2028, U+2029); the other C0 and C1 controls and DEL become "?".
  std::string flat;
  flat.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = (unsigned char)text[i];
    // Past the end the next bytes count as 0, so a sequence cut off at the end of the text matches
    // none of the multi-byte cases.
    unsigned char c1 = i + 1 < text.size() ? (unsigned char)text[i + 1] : 0;
    unsigned char c2 = i + 2 < text.size() ? (unsigned char)text[i + 2] : 0;
    // This range is LF, VT, FF and CR. Each byte counts by itself, so CR LF gives two separators.
    if (c >= '\n' && c <= '\r') {
      flat += " | ";
    } else if (c == 0xC2 && c1 == 0x85) {
      flat += " | ";
      ++i;
    } else if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) {
      flat += " | ";
      i += 2;
    } else if (c == 0xC2 && c1 >= 0x80 && c1 <= 0x9F) {
      // NEL also lies in this range and must be tested before it, or it would become "?" and not a
      // separator.
      flat += '?';
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      // The tab ends up here as well: "a<tab>b" becomes "a?b". Bytes of other UTF-8 characters
      // pass unchanged.
      flat += '?';
    } else {
      flat += char(c);
    }
  }
  return flat;
}

void LogStackTrace(const std::string& text) {
  try {
    throw KLException("NSGenericException", "stack trace: " + text);
  } catch (const KLException& e) {
    Logr::shared()->logExceptionRecord(kLogDebug, &KLException::userInfoLogClassifications(), nullptr, e);
  }
}

// Construction and the shared logger

Logr::Logr() : loggerQueue_(DispatchQueue::serial("log.writer")), clock_([] { return std::chrono::system_clock::now(); }) {}

Logr::~Logr() { stopQueue(); }

// Queued blocks hold a bare pointer to this logger, so it must not go away before they have run.
// An empty block on the serial queue waits for all those before it. On the queue itself that would
// be waiting for itself, so the wait is skipped.
void Logr::stopQueue() {
  if (loggerQueue_ && !loggerQueue_.isCurrent()) loggerQueue_.sync([] {});
}

// Runs the block on the queue and returns when it is done. A caller already on the queue runs it
// at once, because waiting there for a serial queue would never end.
void Logr::syncOnLoggerQueue(const std::function<void()>& block) {
  if (loggerQueue_.isCurrent()) {
    block();
  } else {
    loggerQueue_.sync(block);
  }
}

std::shared_ptr<Logr> Logr::shared() {
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (sharedSlot() && (gCreator == std::thread::id() || gCreator == std::this_thread::get_id())) return sharedSlot();
  }
  std::lock_guard<std::mutex> creation(gCreationMutex);
  std::shared_ptr<Logr> fallback;
  std::shared_ptr<HoldingLogr> standIn;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (sharedSlot()) return sharedSlot();  // made while this thread waited
    // The stand-in holds the records made while the file writer is being made (on
    // this thread) for the file; the fallback takes over when the file writer cannot
    // be made.
    fallback = makeFallbackLogger();
    standIn = std::make_shared<HoldingLogr>();
    sharedSlot() = standIn;
    gCreator = std::this_thread::get_id();
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { std::atexit(flushSharedLoggerAtExit); });
  }
  replaceStandInWithFileLogger(standIn, fallback);
  std::lock_guard<std::mutex> lock(gSharedMutex);
  // From here on other threads no longer need to wait. The slot may have been emptied in the
  // meantime; the caller then still gets the fallback.
  gCreator = std::thread::id();
  return sharedSlot() ? sharedSlot() : fallback;
}

void Logr::setSharedLogger(std::shared_ptr<Logr> logger) {
  std::shared_ptr<Logr> old;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    old = std::move(sharedSlot());
    sharedSlot() = std::move(logger);
  }
  // Closing waits for the old logger's queue. A block there may call
  // releaseSharedLoggerAfterFailure, which needs the shared mutex, so it must be free by now.
  if (old) old->close();
}

// Leaves the slot empty, so the next use of shared() makes a new logger.
void Logr::closeSharedLogger() {
  std::shared_ptr<Logr> old;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    old = std::move(sharedSlot());
    sharedSlot().reset();
  }
  if (old) old->close();
}

void Logr::releaseSharedLoggerAfterFailure() {
  std::shared_ptr<Logr> old;
  {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // Acts only while this logger is still the shared one; a repeated failure, or one that comes
    // after a replacement, changes nothing.
    if (sharedSlot().get() != this) return;
    old = std::move(sharedSlot());
    sharedSlot().reset();
  }
  // Closing waits for this logger's queue, on which the failure was met: do it elsewhere.
  DispatchQueue::global().async([old] { old->close(); });
}

// Class operations

LogLine Logr::log(int classification, const std::string& message) { return log(classification, nullptr, message); }

LogLine Logr::log(int classification, const LogLine& parent, const std::string& message) {
  return shared()->log(classification, parent, message, true);
}

LogLine Logr::logFormat(int classification, const LogLine& parent, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  return log(classification, parent, message);
}

LogLine Logr::debugMessage(const std::string& message) { return log(kLogDebug, nullptr, message); }

LogLine Logr::debugFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  return log(kLogDebug, nullptr, message);
}

LogLine Logr::log(int classification, const LogLine& parent, const std::string& key, const PlistValue& value) {
  return shared()->logKeyValue(classification, parent, key, value);
}

LogLine Logr::log(int classification, const LogLine& parent, const std::string& key, const PlistData& data,
                  size_t tail) {
  return shared()->logDataDump(classification, parent, key, data, tail);
}

// The classification -1 leaves the choice to the exception itself; logExceptionBody resolves it.
LogLine Logr::logException(const std::exception& e) { return log(-1, nullptr, e); }

LogLine Logr::log(int classification, const std::exception& e) { return log(classification, nullptr, e); }

LogLine Logr::log(int classification, const LogLine& parent, const std::exception& e) {
  return shared()->logExceptionRecord(classification, &KLException::userInfoLogClassifications(), parent, e);
}

LogLine Logr::logNewException(const std::exception& e) { return logNewException(-1, e); }

LogLine Logr::logNewException(int classification, const std::exception& e) {
  // One logger serves both the check and the record, since each logger remembers its own last
  // exception.
  auto logger = shared();
  if (!logger->isNewException(e)) return nullptr;
  return logger->logExceptionRecord(classification, &KLException::userInfoLogClassifications(), nullptr, e);
}

LogLine Logr::log(int classification, const LogLine& parent, const ErrorValue& error) {
  return shared()->logErrorRecord(classification, &errorLogClassifications(), parent, error);
}

LogLine Logr::logDebugError(const ErrorValue& error) { return log(kLogDebug, nullptr, error); }

LogLine Logr::logError(int classification, const std::string& message, const ErrorValue& error) {
  // The error is wrapped in an exception so that its details are written below the message line in
  // the same form as those of any exception.
  KLException e = KLException::error(&error, KLException::IO, "general problem");
  std::string text = message;
  if (text.empty()) text = error.localizedDescription().value_or("Unexpected error");
  return logMessageWithExceptionDetails(classification, nullptr, text, &e);
}

LogLine Logr::logMessageWithExceptionDetails(int classification, const LogLine& parent, const std::string& message,
                                             const KLException* e) {
  auto logger = shared();
  LogLine line = logger->log(classification, parent, message, true);
  if (e) logger->logExceptionRecord(kLogDetails, &KLException::userInfoLogClassifications(), line, *e);
  return line;
}

LogLine Logr::logLineForKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(gPlaceholderMutex);
  auto it = placeholders().find(key);
  return it == placeholders().end() ? nullptr : it->second;
}

void Logr::setLogLine(const LogLine& line, const std::string& key) {
  std::lock_guard<std::mutex> lock(gPlaceholderMutex);
  if (line) {
    placeholders()[key] = line;
  } else {
    placeholders().erase(key);
  }
}

// Writes the message once for each key and answers the same line from then on. The mutex is held
// while logging, so two threads cannot both write the line; nothing reached from there may use the
// placeholder functions. A null line from the logger is remembered too.
LogLine Logr::logPlaceholder(int classification, const LogLine& parent, const std::string& message,
                             const std::string& key) {
  std::lock_guard<std::mutex> lock(gPlaceholderMutex);
  auto it = placeholders().find(key);
  if (it != placeholders().end()) return it->second;
  LogLine line = log(classification, parent, message);
  placeholders()[key] = line;
  return line;
}

LogLine Logr::logPlaceholder(int classification, const LogLine& parent, const std::string& message,
                             const std::string& key, const std::exception* byException) {
  LogLine placeholder = logPlaceholder(classification, parent, message, key);
  if (!byException) return placeholder;
  const KLException* kl = asKLException(*byException);
  std::string reason = kl ? kl->reason() : byException->what();
  // The reason gets a placeholder of its own below the first, under the joined key, so failures
  // with equal reasons gather under one line.
  LogLine reasonLine = logPlaceholder(kLogPlain, placeholder, reason, key + reason);
  // Each exception written takes one child of the reason line, so the count is also the number
  // written. Counts 0 to 59 pass: sixty are written in full, and the next one finds 60 and is left
  // out.
  if (reasonLine && reasonLine->count() <= kMaxExceptionsPerReason) log(kLogDebug, reasonLine, *byException);
  return reasonLine;
}

LogLine Logr::logPackageSet(int classification, const LogLine& parent, const std::string& description,
                            const std::string& summary, const std::vector<std::string>& recordDescriptions) {
  LogLine line = log(classification, parent, description.empty() ? summary : description);
  if (!description.empty()) log(kLogDetails, line, summary);
  std::string text;
  size_t running = 0;
  for (const auto& record : recordDescriptions) {
    // Looks at the length before adding, so a record is never split and a line may run past the
    // limit. With records of 99 characters, five count 500, a sixth still fits, and the seventh
    // starts a new line.
    if (running >= 501) {
      log(kLogDetails, line, text);
      text.clear();
      running = 0;
    }
    if (!text.empty()) text += ' ';
    text += record;
    running += record.size() + 1;
  }
  if (running != 0) log(kLogDetails, line, text);
  return line;
}

LogLine Logr::logStartProcess(const char* nameAndVersion) {
  // The name must not be null; all further facts about the process become children of this line.
  LogLine line = log(kLogDebug, nullptr, std::string("started ") + nameAndVersion);
  log(kLogDebug, line, "id", PlistValue(nameAndVersion));
  struct utsname names {};
  std::string os = "unknown", arch = "x86_64";
  if (::uname(&names) == 0) {
    os = std::string(names.sysname) + " " + names.release + " " + names.version;
    arch = names.machine;
  }
  log(kLogDebug, line, "os", PlistValue(os));
  log(kLogDebug, line, "arch", PlistValue(arch));
  log(kLogDebug, line, format("ppid: %u", unsigned(::getppid())));
  log(kLogDebug, line, format("uid: %u", unsigned(::getuid())));
  // Written only when the process runs with the rights of another user than the one who started
  // it.
  if (::geteuid() != ::getuid()) log(kLogDebug, line, format("euid: %u", unsigned(::geteuid())));
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) log(kLogDebug, line, "up", PlistValue(int64_t(info.uptime)));
  PlistArray arguments;
  // Arguments are masked before they become a record, so the values of password options do not
  // reach the log from here.
  for (auto& argument : maskedArguments(processArguments())) arguments.emplace_back(argument);
  log(kLogDebug, line, "args", PlistValue(std::move(arguments)));
  return line;
}

LogLine Logr::logStopProcess(const char* nameAndVersion, int exitStatus) {
  if (exitStatus == 0) return log(kLogDebug, nullptr, std::string("stopping ") + nameAndVersion);
  return log(kLogDebug, nullptr, format("stopping %s, exiting with status %d", nameAndVersion, exitStatus));
}

// The number is read once, when the root line is made. It has to be set before the first record;
// later changes leave the identifiers as they are.
void Logr::setApplicationNumber(uint64_t number) { gApplicationNumber = number; }

uint64_t Logr::applicationNumber() { return gApplicationNumber; }

// Days since 1 January of year 1, counted from 1, followed by two digits for the hundredth of the
// day. 1 January 2024 is day 738886; at 12:00 minute 721 gives 72100 / 1440 = 50, so the number is
// 73888650.
uint64_t Logr::rootDayNumber(const std::tm& local) {
  using namespace std::chrono;
  year_month_day date{year(local.tm_year + 1900), month(unsigned(local.tm_mon + 1)), day(unsigned(local.tm_mday))};
  auto first = sys_days(year(1) / January / 1);
  uint64_t ordinal = uint64_t((sys_days(date) - first).count()) + 1;
  uint64_t minute = uint64_t(local.tm_hour * 60 + local.tm_min + 1);
  // The last minute of the day is number 1440 and would give 100, which would spill into the next
  // day's number. Held at 1439 it gives 99.
  uint64_t hundredths = std::min<uint64_t>(minute, 1439) * 100 / 1440;
  return ordinal * 100 + hundredths;
}

LogLine Logr::rootLogLine() {
  // Made once, on first use, from three levels: application number, day number and process id.
  // Records without a parent become its children.
  std::call_once(gRootOnce, [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    LogLine application = LogLineIdent::make(nullptr, gApplicationNumber);
    LogLine day = LogLineIdent::make(application, rootDayNumber(local));
    rootSlot() = LogLineIdent::make(day, uint64_t(::getpid()));
  });
  return rootSlot();
}

std::string Logr::nameOfClassification(int classification) {
  if (classification < 0 || classification > 9) return "???????";
  return kClassNames[classification];
}

int Logr::classificationFromName(const std::string& name) {
  for (int i = 0; i <= 9; ++i)
    if (name == kClassNames[i]) return i;
  return -1;
}

// Classifications for keys of an error's user info; logDictionary uses them in place of the
// caller's.
const LogClassMap& Logr::errorLogClassifications() {
  static const LogClassMap map = {
      {"NSLocalizedDescription", kLogDebug},      {"NSLocalizedRecoveryOptions", kLogDebug},
      {"NSLocalizedRecoverySuggestion", kLogDebug}, {"NSRecoveryAttempter", kLogDebug},
      {"NSUnderlyingError", kLogDebug},
  };
  return map;
}

std::vector<std::string> Logr::maskedArguments(const std::vector<std::string>& arguments) {
  static const std::string kMask = "********";
  std::vector<std::string> masked;
  bool maskNext = false;
  for (const auto& argument : arguments) {
    // The argument after a password option is its value, whatever it looks like. It is replaced
    // and not examined as an option itself.
    if (maskNext) {
      masked.push_back(kMask);
      maskNext = false;
      continue;
    }
    masked.push_back(argument);
    if (argument.size() < 2 || argument[0] != '-') continue;
    // The short password option, also inside a group of letters: "-p <value>",
    // "-p<value>", "-vp <value>", "-vp<value>". Whatever follows the p is its value.
    if (argument[1] != '-') {
      // The first p in the group decides. In "-vp" it is the last letter and the next argument is
      // masked; "-vpabc" becomes "-vp********".
      size_t letter = argument.find('p', 1);
      if (letter != std::string::npos) {
        if (letter + 1 == argument.size()) {
          maskNext = true;
        } else {
          masked.back() = argument.substr(0, letter + 1) + kMask;
        }
      }
      continue;
    }
    size_t nameStart = argument.find_first_not_of('-');
    // Only hyphens, as in "--": there is no option name to look at.
    if (nameStart == std::string::npos) continue;
    size_t equals = argument.find('=', nameStart);
    std::string name = argument.substr(nameStart, equals == std::string::npos ? std::string::npos : equals - nameStart);
    // The option scanner takes an unambiguous beginning of a long name for the whole
    // name ("--passw" for "--password"), so such beginnings are masked too.
    bool abbreviated = argument.compare(0, 2, "--") == 0 && !name.empty() &&
                       (std::string("password").rfind(name, 0) == 0 || std::string("passphrase").rfind(name, 0) == 0);
    if (!isSecretOptionName(name) && !abbreviated) continue;
    if (equals != std::string::npos) {
      // The name and the equals sign stay readable: "--token=abc" becomes "--token=********".
      masked.back() = argument.substr(0, equals + 1) + kMask;
    } else {
      maskNext = true;
    }
  }
  return masked;
}

// Text

std::string Logr::formatLogDate(PlistDate date) {
  using namespace std::chrono;
  auto since = date.time_since_epoch();
  // Rounds down, also before 1970, so the milliseconds are never negative: a quarter of a second
  // before the epoch is second -1 and 750 ms.
  auto whole = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - whole).count();
  std::time_t t = std::time_t(whole.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  // The sign is taken off first, so hours and minutes can be split from a positive number: -12600
  // seconds are -210 minutes and print as -0330.
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return format("%s.%03d %c%02ld%02ld", stamp, int(millis), sign, offset / 60, offset % 60);
}

namespace {
// Printable ASCII and the tab stand as themselves; line breaks and other control
// characters are escaped so that one record always stays one line of the file.
bool isPlainLogByte(uint8_t byte) { return byte == '\t' || (byte >= 0x20 && byte < 0x7F); }
}  // namespace

std::string Logr::encodeLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    uint8_t byte = uint8_t(text[i]);
    if (byte == '\\') {
      out += "\\\\";
      ++i;
    } else if (isPlainLogByte(byte)) {
      out += char(byte);
      ++i;
    } else {
      uint32_t codePoint = 0;
      // Control characters below 0x80 skip the UTF-8 reading and take the two-digit form, as does
      // a byte for which no character length is found. That keeps damaged text byte for byte.
      size_t length = byte >= 0x80 ? utf8CharacterLength(text, i, &codePoint) : 0;
      if (length == 0) {
        out += format("\\x%02x", byte);
        ++i;
      } else {
        out += codePoint <= 0xFFFF ? format("\\u%04x", codePoint) : format("\\U%08x", codePoint);
        i += length;
      }
    }
  }
  return out;
}

std::string Logr::decodeLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as it is.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char kind = text[i + 1];
    uint32_t value = 0;
    if (kind == '\\') {
      out += '\\';
      i += 1;
    } else if (kind == 'x' && readHex(text, i + 2, 2, value)) {
      out += char(value);
      // Each step is one less than the length of the escape, since the loop adds one: \x0a has
      // four characters, so 3 here.
      i += 3;
    } else if (kind == 'u' && readHex(text, i + 2, 4, value)) {
      appendUTF8(out, value);
      i += 5;
    } else if (kind == 'U' && readHex(text, i + 2, 8, value) && value <= 0x10FFFF) {
      appendUTF8(out, value);
      i += 9;
    } else {
      // An escape that is unknown or incomplete keeps its backslash, and the characters after it
      // are then read as plain text.
      out += text[i];
    }
  }
  return out;
}

std::string Logr::formatMessage(const std::string& message, PlistDate date, const LogLine& line,
                                int classification) const {
  // The parts are date, classification, message and the identifier in brackets; without a line the
  // brackets stay empty.
  std::string text = formatLogDate(date);
  text += ' ';
  text += nameOfClassification(classification);
  text += ' ';
  text += message;
  text += " [";
  if (line) line->appendIdentifierToString(text);
  text += ']';
  return text;
}

// The record primitive and the write step

void Logr::setClock(LogClock clock) { clock_ = std::move(clock); }

// Called by the threads that log and also on the logger queue, so a clock given to setClock must
// bear calls from several threads.
PlistDate Logr::now() const { return clock_(); }

LogLine Logr::log(int classification, const LogLine& parent, const std::string& message, bool) {
  // A record without a parent goes below the root line. The classification bit is set on the
  // parent, since it tells what was written under that line.
  LogLine inLine = parent ? parent : rootLogLine();
  if (classification >= 0) inLine->addClassification(classification);
  LogLine line = inLine->next();
  // The time is taken here and not in the queued block, so a busy queue does not make records look
  // later than they are.
  PlistDate date = now();
  loggerQueue_.async([this, message, date, line, classification] { writeStep(message, date, line, classification); });
  return line;
}

void Logr::writeStep(const std::string& message, PlistDate date, const LogLine& line, int classification) {
  rateLimit(formatMessage(message, date, line, classification));
}

// Holds back lines when too many come in a short time. The first 9,999 lines of a window are
// written at once; the 10,000th decides by the time passed. After that, lines are collected in
// batches of 2,000, of which only the latest are kept. It works without a lock, so it must run on
// the logger queue.
void Logr::rateLimit(std::string text) {
  int64_t count = hotCount_++;
  if (count < kHotLines - 1) {
    logMessage(text);
    return;
  }
  PlistDate time = now();
  if (hotCount_ == kHotLines) {
    // The difference is negative when the last window ended in the past, and 0 when there was
    // none, so the very first 10,000 lines always pass. If 40 seconds went by, -40 is below the
    // limit and a new window starts; after 20 seconds holding back begins with this line.
    double e = lastHotTime_ ? secondsBetween(*lastHotTime_, time) : 0;
    if (e == 0 || e <= -kHotSeconds) {
      hotCount_ = 0;
      lastHotTime_ = time;
      logMessage(text);
    } else {
      tailLines_.emplace();
      tailLines_->reserve(kTailBatch);
      tailLines_->push_back(std::move(text));
      tailLines2_.reset();
      lastHotTime_ = time;
    }
    return;
  }
  if (!tailLines_) tailLines_.emplace();
  tailLines_->push_back(std::move(text));
  if (tailLines_->size() < kTailBatch) return;
  // A full batch measures the rate again. If its 2,000 lines took 8 seconds, the rush is over and
  // everything held is written; if they took 5, the lines stay held.
  double e = lastHotTime_ ? secondsBetween(*lastHotTime_, time) : 0;
  if (e < -kTailSeconds) {
    unspoolTailAt(time);
  } else {
    // The full batch replaces the one kept before it, whose lines are dropped. That bounds the
    // memory to two batches while still keeping the newest lines.
    tailLines2_ = std::move(tailLines_);
    tailLines_.emplace();
    tailLines_->reserve(kTailBatch);
    lastHotTime_ = time;
  }
}

void Logr::unspoolTailAt(PlistDate date) {
  size_t a = tailLines_ ? tailLines_->size() : 0;
  size_t b = tailLines2_ ? tailLines2_->size() : 0;
  // With nothing held back there is nothing to write, and the running window keeps its count.
  if (a + b == 0) return;
  int64_t discarded = hotCount_ - int64_t(a + b + kHotLines);
  if (discarded > 0) {
    // The notice goes straight to logMessage: this code already runs on the queue, and the notice
    // itself must not be counted or held back. It comes first because the dropped lines are older
    // than those still held.
    LogLine notice = rootLogLine()->next();
    logMessage(formatMessage(format("Logging rate was too fast; %ld lines discarded", long(discarded)), date, notice,
                             kLogWarning));
  }
  // The second batch is the older one, so it is written first to keep the lines in order.
  if (tailLines2_)
    for (const auto& line : *tailLines2_) logMessage(line);
  if (tailLines_)
    for (const auto& line : *tailLines_) logMessage(line);
  tailLines2_.reset();
  tailLines_.reset();
  lastHotTime_ = date;
  hotCount_ = 0;
}

// For a record that already has its identifier and date: no new number is taken from the parent
// and no bit is set, only the writing is queued.
void Logr::logRecordMadeEarlier(int classification, const LogLine& line, PlistDate date, const std::string& message) {
  loggerQueue_.async([this, message, date, line, classification] { writeStep(message, date, line, classification); });
}

void Logr::logMessage(const std::string& text) { logCString(encodeLogText(text).c_str()); }

void Logr::logCString(const char*) {}

void Logr::flush() {
  // Runs behind all records queued so far, so those are written or held back first; then the held
  // lines go out too.
  syncOnLoggerQueue([this] { unspoolTailAt(now()); });
}

void Logr::close() {
  syncOnLoggerQueue([this] { unspoolTailAt(now()); });
}

// Structured records

LogLine Logr::logKeyValue(int classification, const LogLine& parent, const std::string& key, const PlistValue& value) {
  // Containers become a heading line with their entries as children, to any depth; an empty one
  // leaves just the heading. The entries are logged through this logger, not through shared(), so
  // the whole tree stays together.
  if (const PlistDictionary* dictionary = value.dictionary()) {
    LogLine line = log(classification, parent, key + ":", true);
    logDictionary(classification, nullptr, line, *dictionary);
    return line;
  }
  if (const PlistArray* array = value.array()) {
    LogLine line = log(classification, parent, key + ":", true);
    for (size_t i = 0; i < array->size(); ++i)
      logKeyValue(classification, line, format("[%lu]", (unsigned long)i), (*array)[i]);
    return line;
  }
  return log(classification, parent, key + ": " + value.description(), true);
}

LogLine Logr::logDictionary(int classification, const LogClassMap* map, const LogLine& parent,
                            const PlistDictionary& dictionary) {
  LogLine last;
  for (const auto& [key, value] : dictionary) {
    std::string name = key;
    int k = classification;
    if (map) {
      auto found = map->find(name);
      // A number in the map replaces the caller's classification for that key; other kinds of
      // value are ignored.
      if (found != map->end() && found->second.isNumber()) k = int(found->second.intValue());
    }
    // Comes after the map on purpose: a key with a leading full stop is always Subrosa, whatever
    // the map says.
    if (!name.empty() && name[0] == '.') {
      k = kLogSubrosa;
      if (name == ".Help") name = "help";
    }
    last = logKeyValue(k, parent, name, value);
  }
  // The line of the last entry, or null for an empty dictionary.
  return last;
}

LogLine Logr::logErrorRecord(int classification, const LogClassMap* map, const LogLine& parent,
                             const ErrorValue& error) {
  // Without a description the text is put together from domain and code, for example
  // "(NSPOSIXErrorDomain error 2.)" at its end.
  std::string description = error.localizedDescription().value_or(
      format("The operation couldn't be completed. (%s error %lld.)", error.domain.c_str(), (long long)error.code));
  LogLine line = log(classification, parent, description, true);
  if (auto reason = error.localizedFailureReason()) log(kLogDetails, line, "reason: " + *reason, true);
  logDictionary(kLogDetails, map, line, error.userInfo);
  return line;
}

bool Logr::isNewException(const std::exception& e) const {
  std::lock_guard<std::mutex> lock(lastExceptionLock_);
  if (const KLException* kl = asKLException(e)) {
    // The identity is held weakly, so the logger does not keep it alive. Once it is gone no
    // exception can still share it, and any exception counts as new.
    auto last = lastExceptionIdentity_.lock();
    return !last || last != kl->identity();
  }
  return lastExceptionAddress_ != &e;
}

LogLine Logr::logExceptionRecord(int classification, const LogClassMap* map, const LogLine& parent,
                                 const std::exception& e) {
  // The exception itself is the last one logged, not the last of its causes.
  {
    std::lock_guard<std::mutex> lock(lastExceptionLock_);
    const KLException* kl = asKLException(e);
    // One of the two marks is set and the other cleared, so an older exception of the other kind
    // no longer matches.
    lastExceptionIdentity_ = kl ? kl->identity() : std::shared_ptr<const void>();
    lastExceptionAddress_ = kl ? nullptr : &e;
  }
  return logExceptionBody(classification, map, parent, e);
}

LogLine Logr::logExceptionBody(int classification, const LogClassMap* map, const LogLine& parent,
                               const std::exception& e) {
  // Resolved once here; the causes below inherit the result and do not choose their own.
  if (classification == -1) classification = KLException::preferredLogClassForException(e);
  const KLException* kl = asKLException(e);
  std::string reason = kl ? kl->reason() : e.what();
  LogLine line = log(classification, parent, FlattenLogString(reason), true);
  // A logger that keeps nothing may answer null. Going on would hang the details below the root
  // line, because a null parent stands for the root.
  if (!line) return nullptr;
  logKeyValue(kLogSubrosa, line, ".Exception", PlistValue(kl ? kl->name() : demangledTypeName(e)));
  if (!kl) return line;
  PlistDictionary details = kl->details();
  // What is written in its own form is taken out of the copied details, so logDictionary does not
  // repeat it. A value that is not an error stays in and is written like any other entry.
  if (auto found = details.find(".Error"); found != details.end()) {
    if (const ErrorValue* error = errorValueFromPlist(found->second)) {
      logErrorRecord(kLogFailure, map, line, *error);
      details.erase(found);
    }
  }
  if (auto found = details.find("Cause"); found != details.end()) {
    if (const KLException* cause = exceptionFromPlist(found->second)) {
      LogLine causeLine = log(kLogDetails, line, "Cause", true);
      // Calls the body and not logExceptionRecord, so the outer exception stays the one remembered
      // as logged last.
      logExceptionBody(classification, map, causeLine, *cause);
      details.erase(found);
    }
  }
  logDictionary(kLogDetails, map, line, details);
  if (!kl->returnAddresses().empty()) logBacktrace(line, kl->returnAddresses());
  return line;
}

// Writes the frames of a backtrace once and afterwards only its tag, by which a reader finds the
// frames earlier in the log. The tag starts as the sum of the addresses: 0x1000 and 0x2000 give
// "backtrace 3000".
void Logr::logBacktrace(const LogLine& parent, const std::vector<void*>& addresses) {
  uint64_t tag = 0;
  for (void* address : addresses) tag += uint64_t(uintptr_t(address));
  bool printFrames = false;
  PlistDate time = now();
  {
    std::lock_guard<std::mutex> lock(backtraceLock_);
    // Different traces can have the same sum, for instance the same frames in another order. The
    // tag then moves up by one until it is free or belongs to this very trace.
    for (;; ++tag) {
      if (!taggedBacktraces_ || taggedBacktraces_->count(tag) == 0) {
        if (taggedBacktraces_) {
          // Adding a new trace is the moment to drop the expired ones. Both maps hold the same
          // tags, so an entry must leave both together.
          for (auto it = backtraceDates_.begin(); it != backtraceDates_.end();) {
            if (secondsBetween(time, it->second) > kBacktraceRepeatSeconds) {
              taggedBacktraces_->erase(it->first);
              it = backtraceDates_.erase(it);
            } else {
              ++it;
            }
          }
        } else {
          taggedBacktraces_.emplace();
        }
        (*taggedBacktraces_)[tag] = addresses;
        backtraceDates_[tag] = time;
        printFrames = true;
        break;
      }
      if ((*taggedBacktraces_)[tag] == addresses) {
        // A known trace is written in full again once its last printing is more than six hours
        // old, and the time starts anew.
        if (secondsBetween(time, backtraceDates_[tag]) > kBacktraceRepeatSeconds) {
          backtraceDates_[tag] = time;
          printFrames = true;
        }
        break;
      }
    }
  }
  LogLine line = log(kLogDebug, parent, format("backtrace %lx", (unsigned long)tag), true);
  if (!printFrames) return;
  for (void* address : addresses) {
    Dl_info info{};
    std::string answer = "(unknown image)";
    // A frame outside every loaded image keeps the "unknown image" text; one inside an image but
    // without a symbol is shown as "unknown" with the image's path.
    if (::dladdr(address, &info) != 0 && info.dli_fname) {
      std::string name = "unknown";
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
      }
      answer = format("%18p %s (%s@%18p)", info.dli_saddr, name.c_str(), info.dli_fname, info.dli_fbase);
    }
    log(kLogDebug, line, format("%18p: %s", address, answer.c_str()), true);
  }
}

LogLine Logr::logDataDump(int classification, const LogLine& parent, const std::string& key, const PlistData& data,
                          size_t tail) {
  size_t n = data.size();
  LogLine header = log(classification, parent, format("%s: %lu bytes", key.c_str(), (unsigned long)n), true);
  if (n == 0) return header;
  // Rounds the tail up to whole lines of 64 bytes. For 1,000 bytes and a tail of 100 this is 128,
  // and 1,000 is more than 2 * 128 + 64, so the middle is left out; shorter data is dumped whole.
  size_t d = (tail + 63) / 64 * 64;
  if (!(tail > 0 && n > 2 * d + 64)) d = 0;
  for (size_t offset = 0; offset < n; offset += 64) {
    if (d > 0 && offset == d) {
      log(kLogDetails, header, format("... %lu more bytes ...", (unsigned long)(n - 2 * d)), true);
      // Jumps to the last d bytes, and the line there is written in the same round. In the example
      // the lines are 0 and 64, then "744 more bytes", then 872 and 936. The condition above puts
      // the new offset beyond d, so the jump happens once.
      offset = n - d;
    }
    dumpLine(header, data, offset);
  }
  return header;
}

void Logr::dumpLine(const LogLine& header, const PlistData& data, size_t offset) {
  std::string text = format("%06lx:", (unsigned long)offset);
  for (size_t i = 0; i < 64; ++i) {
    if (i % 4 == 0) text += ' ';
    // Places past the end are filled with blanks, here and in the text column, so a short last
    // line keeps its columns. The hexadecimal digits stand in groups of four bytes.
    text += offset + i < data.size() ? format("%02x", data[offset + i]) : "  ";
  }
  text += " |";
  for (size_t i = 0; i < 64; ++i) {
    if (offset + i >= data.size()) {
      text += ' ';
    } else {
      uint8_t byte = data[offset + i];
      // Only printable ASCII is shown as itself; everything else, the tab included, is an
      // underscore, so each byte takes one column.
      text += byte >= 0x20 && byte <= 0x7E ? char(byte) : '_';
    }
  }
  text += '|';
  log(kLogDetails, header, text, true);
}

}  // namespace kavrell
