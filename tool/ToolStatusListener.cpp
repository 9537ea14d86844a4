#include "tool/ToolStatusListener.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"

namespace kavrell {

namespace {

// The frame around the status line: "|- " before, " -|" after.
constexpr int64_t kFrameWidth = 6;
// Terminals narrower than this count as kNarrowTerminalColumns.
constexpr uint64_t kMinimumColumns = 24;
constexpr uint64_t kNarrowTerminalColumns = 20;
constexpr uint64_t kColumnsReserved = 4;
// The columns of a terminal that does not tell its width.
constexpr uint64_t kUnknownWidthColumns = 80;

// A key that is present with a value other than null.
const PlistValue* presentValue(const PlistDictionary& update, const char* key) {
  auto it = update.find(key);
  if (it == update.end() || it->second.isNone()) return nullptr;
  return &it->second;
}

// Length of the UTF-8 sequence that starts with byte b (1 for stray bytes).
size_t sequenceLength(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

// At most `characters` characters of the text, and no more than `bytes` bytes; never
// splits a UTF-8 sequence.
std::string cutText(const std::string& text, size_t characters, size_t bytes) {
  size_t end = 0;
  size_t taken = 0;
  while (end < text.size() && taken < characters) {
    size_t next = end + sequenceLength(static_cast<unsigned char>(text[end]));
    if (next > text.size() || next > bytes) break;
    end = next;
    ++taken;
  }
  return text.substr(0, end);
}

}  // namespace

ToolStatusListener::ToolStatusListener() = default;

ToolStatusListener::~ToolStatusListener() { waitForPendingReprint(); }

uint64_t ToolStatusListener::statusWidthForColumns(uint64_t columns) {
  if (columns == 0) columns = kUnknownWidthColumns;
  if (columns < kMinimumColumns) columns = kNarrowTerminalColumns;
  return columns - kColumnsReserved;
}

std::string ToolStatusListener::withoutControlCharacters(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // C1 controls (U+0080..U+009F) are two bytes: C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    clean.push_back(static_cast<char>(byte));
  }
  return clean;
}

void ToolStatusListener::commandDidStart() {
  CommandManager::commandDidStart();
  if (!outputStatusToConsole()) return;
  struct winsize size {};
  if (::ioctl(::fileno(outputFile_), TIOCGWINSZ, &size) != 0) {
    const KLException problem = KLException::ioErrnoWithReason("ioctl failure");
    Logr::logMessageWithExceptionDetails(kLogCurious, LogLine(), "Unable to determine console width", &problem);
    return;
  }
  setTtyColumns(statusWidthForColumns(size.ws_col));
}

void ToolStatusListener::commandProgressDidUpdate(const PlistDictionary& update) {
  CommandManager::commandProgressDidUpdate(update);
  if (takeProgress(update)) queueUpdate();
}

void ToolStatusListener::commandDidStopWithException(const std::optional<KLException>& exception) {
  CommandManager::commandDidStopWithException(exception);
  // The work is done unless the command failed or was cancelled; one that completed
  // with problems says so after the line.
  const bool workDone =
      !exception || (exception->hasFlag(".Complete") && exception->name() != KLException::Cancel);
  const double seconds = runTime();
  queueState_.lock();
  Fields& f = fields_;
  std::optional<std::string> summaryText;
  if (f.printsSummary && f.summary) summaryText = f.summary->line(seconds);
  if (f.printsSummary && !f.summary && !exception && f.fallbackSummary) summaryText = f.fallbackSummary->line(seconds);
  const bool statusLine = f.outputStatusToConsole && f.ttyColumns != 0;
  if (statusLine) {
    if (workDone && f.showedProgress && f.primaryMessage) {
      Fields done = f;
      done.showAlternateMessage = false;
      done.displayProgress = 100;
      f.finalLine = formatLine(done);
    }
    f.summaryLine = summaryText;
  }
  f.primaryMessage.reset();
  f.showAlternateMessage = false;
  queueState_.unlock();
  if (statusLine) {
    queueUpdate();
  } else if (summaryText) {
    std::lock_guard<std::mutex> writing(writeLock_);
    writeLine(*summaryText + "\n");
  }
}

void ToolStatusListener::printSummary(const std::optional<CommandSummary>& summary, double seconds) {
  queueState_.lock();
  const std::optional<CommandSummary> printed = summary ? summary : fields_.fallbackSummary;
  queueState_.unlock();
  if (!printed || !printsSummary()) return;
  std::lock_guard<std::mutex> writing(writeLock_);
  writeLine(printed->line(seconds) + "\n");
}

bool ToolStatusListener::takeProgress(const PlistDictionary& update) {
  queueState_.lock();
  Fields& f = fields_;
  // Kept whether or not a line is printed: the summary may be printed without one.
  if (auto summary = update.find(CommandSummary::kStatusKey); summary != update.end()) {
    f.summary = CommandSummary::fromValue(summary->second);
  }
  if (!f.outputStatusToConsole) {
    queueState_.unlock();
    return false;
  }
  bool changed = false;
  if (auto alt = update.find("alt"); alt != update.end()) {
    f.showAlternateMessage = alt->second.boolValue(false);
    changed = true;
  }
  if (const PlistValue* task = presentValue(update, "task")) {
    const std::string text = task->stringValue();
    if (f.primaryMessage != text) {
      f.primaryMessage = text;
      changed = true;
    }
  }
  if (const PlistValue* verb = presentValue(update, "verb")) {
    const std::string text = verb->stringValue();
    if (f.altVerb != text) {
      f.altVerb = text;
      changed = true;
    }
  }
  if (auto item = update.find("item"); item != update.end()) {
    if (item->second.isNone()) {
      // The item is gone: back to the task message, shown at the next change.
      f.altVerb.reset();
      f.altName.reset();
      f.showAlternateMessage = false;
    } else if (const std::string text = item->second.stringValue(); f.altName != text) {
      f.altName = text;
      changed = true;
    }
  }
  if (const PlistValue* paused = presentValue(update, "paws")) {
    f.statusTime = -paused->intValue();
    changed = true;
  } else if (const PlistValue* time = presentValue(update, "time")) {
    f.statusTime = time->intValue();
    changed = true;
  }
  if (presentValue(update, "wait")) {
    f.waiting = true;
    changed = true;
  } else if (presentValue(update, "run")) {
    f.waiting = false;
    changed = true;
  }
  if (auto max = update.find("max"); max != update.end()) f.progressMax = max->second.realValue(0);
  if (const PlistValue* min = presentValue(update, "min")) f.progressMin = min->realValue();

  int64_t percent = -1;
  if (f.progressMax != 0) {
    if (const PlistValue* value = presentValue(update, "value")) f.progressValue = value->realValue();
    if (f.progressValue <= f.progressMin) {
      percent = 0;
    } else if (f.progressValue >= f.progressMax) {
      percent = 100;
    } else {
      percent = std::lround((f.progressValue - f.progressMin) / (f.progressMax - f.progressMin) * 100.0);
    }
  }
  if (percent != f.displayProgress) {
    f.displayProgress = percent;
    changed = true;
  }
  if (percent != -1) f.showedProgress = true;
  queueState_.unlock();
  return changed;
}

void ToolStatusListener::queueUpdate() {
  queueState_.lock();
  if (!fields_.outputStatusToConsole || queueState_.condition() != kNoReprintPending) {
    queueState_.unlock();
    return;
  }
  queueState_.unlockWithCondition(kReprintPending);
  // The listener outlives the block: the wrapper waits for the last reprint before the
  // tool ends (waitForPendingReprint), and holds the listener until then.
  DispatchQueue::global().async([this] {
    // The line is taken under the lock and written after it is let go: a slow terminal
    // must not hold up the hooks. writeLock_, taken first, keeps the writes in order; a
    // change made while this write is under way queues the next reprint.
    std::lock_guard<std::mutex> writing(writeLock_);
    queueState_.lock();
    const std::string line = formatLine(fields_);
    queueState_.unlockWithCondition(kNoReprintPending);
    writeLine(line);
  });
}

void ToolStatusListener::waitForPendingReprint() {
  queueState_.lockWhenCondition(kNoReprintPending);
  queueState_.unlock();
  // A reprint that has taken its line may still be writing it.
  std::lock_guard<std::mutex> writing(writeLock_);
}

void ToolStatusListener::reprintStatusLine() {
  std::lock_guard<std::mutex> writing(writeLock_);
  writeLine(statusLine());
}

std::string ToolStatusListener::statusLine() {
  queueState_.lock();
  std::string line = formatLine(fields_);
  queueState_.unlock();
  return line;
}

void ToolStatusListener::writeLine(const std::string& line) {
  if (line.empty()) return;
  std::fwrite(line.data(), 1, line.size(), outputFile_);
  std::fflush(outputFile_);
}

std::string ToolStatusListener::formatLine(const Fields& f) {
  if (f.ttyColumns == 0) return {};
  const auto columns = static_cast<int64_t>(f.ttyColumns);
  std::optional<std::string> message;
  if (f.showAlternateMessage) {
    message = f.altVerb.value_or("") + " " + f.altName.value_or("");
  } else {
    message = f.primaryMessage;
  }
  if (!message) {
    // After the command's end: an empty frame over the last line, and the line ended;
    // before it the line at 100% of a command whose work is done, after it the summary.
    std::string closing = f.finalLine + "|- " + std::string(static_cast<size_t>(columns - kFrameWidth), ' ');
    closing += " -|\n";
    if (f.summaryLine) closing += *f.summaryLine + "\n";
    return closing;
  }
  const std::string time = f.waiting ? std::string("waiting") : stringWithReadableDuration(f.statusTime);
  const std::string progress = f.displayProgress == -1 ? std::string(" ") : " " + std::to_string(f.displayProgress) + "% ";
  const int64_t room = columns - static_cast<int64_t>(progress.size() + time.size()) - kFrameWidth;
  std::string body;
  if (room > 0) {
    std::string text = cutText(withoutControlCharacters(*message), static_cast<size_t>(room), static_cast<size_t>(room));
    text.resize(static_cast<size_t>(room), ' ');
    body = text + progress + time;
  } else {
    // No room for a message on a narrow terminal: the progress and time texts, cut so
    // the line never runs past the width.
    body = (progress + time).substr(0, static_cast<size_t>(columns - kFrameWidth));
  }
  return "|- " + body + " -|\r";
}

uint64_t ToolStatusListener::ttyColumns() {
  queueState_.lock();
  const uint64_t value = fields_.ttyColumns;
  queueState_.unlock();
  return value;
}

#define KAVRELL_FIELD_ACCESSORS(Type, getter, setter, field) \
  Type ToolStatusListener::getter() {                         \
    queueState_.lock();                                       \
    Type value = fields_.field;                               \
    queueState_.unlock();                                     \
    return value;                                             \
  }                                                           \
  void ToolStatusListener::setter(Type value) {               \
    queueState_.lock();                                       \
    fields_.field = std::move(value);                         \
    queueState_.unlock();                                     \
  }

void ToolStatusListener::setTtyColumns(uint64_t columns) {
  queueState_.lock();
  fields_.ttyColumns = columns;
  queueState_.unlock();
}
KAVRELL_FIELD_ACCESSORS(bool, outputStatusToConsole, setOutputStatusToConsole, outputStatusToConsole)
KAVRELL_FIELD_ACCESSORS(bool, printsSummary, setPrintsSummary, printsSummary)
KAVRELL_FIELD_ACCESSORS(bool, showAlternateMessage, setShowAlternateMessage, showAlternateMessage)
KAVRELL_FIELD_ACCESSORS(bool, waiting, setWaiting, waiting)
KAVRELL_FIELD_ACCESSORS(std::optional<std::string>, primaryMessage, setPrimaryMessage, primaryMessage)
KAVRELL_FIELD_ACCESSORS(std::optional<std::string>, altVerb, setAltVerb, altVerb)
KAVRELL_FIELD_ACCESSORS(std::optional<std::string>, altName, setAltName, altName)
KAVRELL_FIELD_ACCESSORS(int64_t, displayProgress, setDisplayProgress, displayProgress)
KAVRELL_FIELD_ACCESSORS(int64_t, statusTime, setStatusTime, statusTime)

#undef KAVRELL_FIELD_ACCESSORS

void ToolStatusListener::setFallbackSummary(std::optional<CommandSummary> summary) {
  queueState_.lock();
  fields_.fallbackSummary = std::move(summary);
  queueState_.unlock();
}

std::optional<CommandSummary> ToolStatusListener::summary() {
  queueState_.lock();
  std::optional<CommandSummary> value = fields_.summary;
  queueState_.unlock();
  return value;
}

double ToolStatusListener::progressMin() {
  queueState_.lock();
  const double value = fields_.progressMin;
  queueState_.unlock();
  return value;
}

double ToolStatusListener::progressMax() {
  queueState_.lock();
  const double value = fields_.progressMax;
  queueState_.unlock();
  return value;
}

double ToolStatusListener::progressValue() {
  queueState_.lock();
  const double value = fields_.progressValue;
  queueState_.unlock();
  return value;
}

}  // namespace kavrell
