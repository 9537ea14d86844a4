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

}  // namespace

const std::string& toolVerb() { return verbSlot(); }

void setToolVerb(const std::string& verb) { verbSlot() = verb; }

void ToolMessage(const std::string& text) {
  Logr::log(kLogFailure, text);
  std::fprintf(stderr, "* %s\n", text.c_str());
}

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

std::string ToolUsageText() {
  std::string text = "Usage: kavrell <command> [ ... ]\n";
  for (const auto& row : toolVerbTable()) {
    if (row.hidden) continue;
    text += "       kavrell " + row.verb + " " + row.syntax + "\n";
  }
  text += "See: man kavrell\n";
  return text;
}

void ToolUsage() {
  std::fputs(ToolUsageText().c_str(), stdout);
  ToolExit(1);
}

}  // namespace kavrell
