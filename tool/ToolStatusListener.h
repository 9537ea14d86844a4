// ToolStatusListener: the command listener of the `kavrell` tool. As a CommandManager it
// holds the command's task connection and runs the command; as a listener it receives
// the command's start, progress and end. When printing is switched on (--monitor on a
// terminal) it keeps one status line on standard output up to date: the task or item,
// a percentage while the command reports a progress range, and the running time (or
// "waiting" while the command waits on a hold). A command that ends with its work done
// shows its line at 100% before the closing frame. When summaries are switched on (a
// terminal, or --monitor) the command's summary (CommandSummary) is printed as one line
// after the closing frame, or on its own when no status line is kept.
//
// Threads: the hooks run on the main thread; the fields the line shows are read and
// written under queueState_, and the terminal is written outside it (one write at a
// time); reprints run on a global dispatch queue, at most one pending at a time, so a
// burst of updates costs one terminal write. Shared by its
// wrapper and its connection (shared_ptr).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/CommandManager.h"
#include "platform/DispatchConditionLock.h"
#include "platform/PlistValue.h"
#include "status/CommandSummary.h"

namespace kavrell {

class KLException;

class ToolStatusListener : public CommandManager {
 public:
  // queueState_ conditions.
  static constexpr int kNoReprintPending = 0;
  static constexpr int kReprintPending = 1;

  ToolStatusListener();
  // Waits for a reprint still pending (it uses the listener).
  ~ToolStatusListener() override;

  // Reads the terminal width once (when printing is on).
  void commandDidStart() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
  // Clears the message and prints the closing (empty) frame, after the line at 100% when
  // the work is done, and the summary line when summaries are on.
  void commandDidStopWithException(const std::optional<KLException>& exception) override;
  // Prints the summary line (with the duration) now when summaries are on and there is
  // a summary (or a fallback); for commands followed through their reply instead of the
  // listener, after a success.
  void printSummary(const std::optional<CommandSummary>& summary, double seconds);

  // Coalesced reprint: queues one reprint unless one is pending already.
  void queueUpdate();
  // Prints the status line now (nothing while ttyColumns is 0).
  void reprintStatusLine();
  // Returns once no reprint is pending (the tool calls it before it ends, so the closing
  // frame is on the terminal).
  void waitForPendingReprint();

  // Takes one progress dictionary into the fields; answers whether what the line shows
  // changed (the caller then queues a reprint). Does nothing unless printing is on.
  bool takeProgress(const PlistDictionary& update);
  // The text reprintStatusLine writes for the current fields ("" while ttyColumns is 0).
  std::string statusLine();

  // The status-line width for a terminal of the given columns: columns - 4, a terminal
  // narrower than 24 columns counting as 20 and one of unknown width (0) as 80.
  static uint64_t statusWidthForColumns(uint64_t columns);
  // The message with every control character removed.
  static std::string withoutControlCharacters(const std::string& text);

  // Accessors of the fields (texts copied under the lock).
  uint64_t ttyColumns();
  void setTtyColumns(uint64_t columns);
  bool outputStatusToConsole();
  void setOutputStatusToConsole(bool on);
  // Whether the command's summary is printed at its end.
  bool printsSummary();
  void setPrintsSummary(bool on);
  // The summary the command published, if any.
  std::optional<CommandSummary> summary();
  // The summary printed for a command that ends well without publishing one.
  void setFallbackSummary(std::optional<CommandSummary> summary);
  bool showAlternateMessage();
  void setShowAlternateMessage(bool on);
  bool waiting();
  void setWaiting(bool on);
  std::optional<std::string> primaryMessage();
  void setPrimaryMessage(std::optional<std::string> message);
  std::optional<std::string> altVerb();
  void setAltVerb(std::optional<std::string> verb);
  std::optional<std::string> altName();
  void setAltName(std::optional<std::string> name);
  int64_t displayProgress();
  void setDisplayProgress(int64_t percent);
  int64_t statusTime();
  void setStatusTime(int64_t seconds);
  double progressMin();
  double progressMax();
  double progressValue();

  // Where the line goes (standard output unless a test redirects it).
  void setOutputFile(std::FILE* file) { outputFile_ = file; }

 private:
  struct Fields {
    uint64_t ttyColumns = 0;
    bool outputStatusToConsole = false;
    bool showAlternateMessage = false;
    bool waiting = false;
    std::optional<std::string> primaryMessage;
    std::optional<std::string> altVerb;
    std::optional<std::string> altName;
    int64_t displayProgress = -1;
    int64_t statusTime = 0;
    double progressMin = 0;
    double progressMax = 0;
    double progressValue = 0;
    bool printsSummary = false;
    // A percentage was shown at some time of the run.
    bool showedProgress = false;
    std::optional<CommandSummary> summary;
    std::optional<CommandSummary> fallbackSummary;
    // Printed with the closing frame: the last line at 100% before it, the summary after.
    std::string finalLine;
    std::optional<std::string> summaryLine;
  };

  static std::string formatLine(const Fields& fields);
  void writeLine(const std::string& line);

  ConditionLock queueState_{kNoReprintPending};
  // Held while a line goes to the terminal (taken before queueState_, never inside it).
  std::mutex writeLock_;
  Fields fields_;
  std::FILE* outputFile_ = stdout;
};

}  // namespace kavrell
