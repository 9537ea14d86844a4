#include "tool/ToolMessages.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/Logr.h"
#include "tool/ToolVerbTable.h"

namespace kavrell {

namespace {

std::string& verbSlot() {
  static std::string verb = "?";
  return verb;
}

// The width the usage text keeps to where it runs on.
constexpr size_t kUsageWidth = 79;

// The words of the text after the prefix, broken into lines of at most width columns;
// the lines after the first are indented as far as the prefix reaches. Each line ended.
std::string wrappedText(const std::string& prefix, const std::string& text, size_t width) {
  const std::string indent(prefix.size(), ' ');
  std::string lines;
  std::string line = prefix;
  bool lineHasWord = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!lineHasWord) {
      line += word;
    } else if (line.size() + 1 + word.size() > width) {
      lines += line + "\n";
      line = indent + word;
    } else {
      line += " " + word;
    }
    lineHasWord = true;
  }
  return lines + line + "\n";
}

}  // namespace

const std::string& toolVerb() { return verbSlot(); }

void setToolVerb(const std::string& verb) { verbSlot() = verb; }

void ToolMessage(const std::string& text) {
  Logr::log(kLogFailure, text);
  ToolConsoleLine(text);
}

void ToolConsoleLine(const std::string& text) { std::fprintf(stderr, "* %s\n", text.c_str()); }

void ToolMessageLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
}

void ToolLogEnd(int status) {
  if (status == 0) {
    Logr::log(kLogRoot, "kavrell " + toolVerb() + " done");
  } else {
    Logr::log(kLogRoot, "kavrell " + toolVerb() + " exiting with status " + std::to_string(status));
  }
  Logr::logStopProcess(kToolProcessName, status);
}

void ToolExit(int status) {
  ToolLogEnd(status);
  std::fflush(nullptr);
  // The log is written on its own queue: let it finish before the process goes.
  if (auto logger = Logr::shared()) logger->flush();
  std::exit(status);
}

const std::vector<ToolExitStatus>& toolExitStatuses() {
  static const std::vector<ToolExitStatus> statuses = {
      {0, "complete (also a cancel the user asked for)"},
      {1, "bad arguments or usage"},
      {2, "failure"},
      {3, "an unexpected error that escaped the command"},
      {4, "completed, but items were left out or a target was missing (the items are named on "
          "standard error: the first 20, then \"and N more; see the log\")"},
  };
  return statuses;
}

std::string ToolUsageText() {
  std::string text = "Usage: kavrell <command> [ ... ]\n";
  for (const auto& row : toolVerbTable()) {
    if (row.hidden) continue;
    text += "       kavrell " + row.verb + " " + row.syntax + "\n";
  }
  text += "       kavrell <command> --help\n";
  text += "Exit status:\n";
  for (const auto& exit : toolExitStatuses()) {
    text += wrappedText("  " + std::to_string(exit.status) + "  ", exit.meaning, kUsageWidth);
  }
  text += "See: man kavrell\n";
  return text;
}

void ToolUsage() {
  std::fputs(ToolUsageText().c_str(), stdout);
  ToolExit(1);
}

}  // namespace kavrell
