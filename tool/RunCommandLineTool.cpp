#include "tool/RunCommandLineTool.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/LogFolderFallback.h"
#include "foundation/Logr.h"
#include "ipc/HelperProcessEntry.h"
#include "tool/ToolManual.h"
#include "tool/ToolMessages.h"
#include "tool/ToolVerbTable.h"
#include "tool/ToolWrapper.h"
#include "tool/ToolWrapperRegistration.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

namespace {

// The tool's number, the first component of every log line identifier of the process.
constexpr uint64_t kToolApplicationNumber = 5;

std::string lowerCasedVerb(const std::string& verb) {
  std::string lower;
  icu::UnicodeString::fromUTF8(verb).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

// The argument vector is logged with the values of password options masked.
void logStart(int argc, char** argv) {
  Logr::logStartProcess(kToolProcessName);
  Logr::log(kLogRoot, Logr::rootLogLine()->pinned(), "kavrell " + toolVerb());
  LogLine arguments = Logr::log(kLogMinutia, "arguments");
  for (const std::string& argument : Logr::maskedArguments(std::vector<std::string>(argv, argv + argc)))
    Logr::log(kLogDetails, arguments, argument);
}

[[noreturn]] void toolFailed(const std::string& reason, const std::exception* failure) {
  const auto* named = dynamic_cast<const KLException*>(failure);
  if (named || !failure) {
    Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, "tool failed", named);
  } else {
    LogLine line = Logr::log(kLogFailure, "tool failed");
    Logr::log(kLogFailure, line, *failure);
  }
  std::fprintf(stderr, "* %s\n", reason.c_str());
  ToolExit(3);
}

void runVerb(const ToolVerbProfile& profile, int argc, char** argv) {
  registerToolWrappers();
  std::unique_ptr<ToolWrapper> wrapper = ToolWrapperRegistry::makeWrapper(profile);
  if (!wrapper) {
    ToolMessage("The " + profile.verb + " command is not available in this version");
    ToolExit(1);
  }
  wrapper->parseArguments(argc, argv);
  wrapper->doIt();
}

// Whether the verb's arguments ask for its help: "--help" among them, before a "--"
// that ends the options.
bool asksForHelp(int argc, char** argv) {
  for (int i = ToolWrapper::argumentCursor(); i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") return false;
    if (argument == "--help") return true;
  }
  return false;
}

const char* const kHelpHelpText =
    "Usage: kavrell help [ <command> ]\n"
    "Prints the usage of kavrell, or with a command that command's syntax and options\n"
    "(as kavrell <command> --help does).\n";

// The usage, or with a verb after "help" that verb's help, on standard output; status 0.
[[noreturn]] void showHelp(int argc, char** argv) {
  std::optional<std::string> about = ToolWrapper::snatchNextArgument(argc, argv);
  if (about && lowerCasedVerb(*about) == "help") {
    std::fputs(kHelpHelpText, stdout);
    ToolExit(0);
  }
  const ToolVerbProfile* profile = about ? toolVerbProfileNamed(lowerCasedVerb(*about)) : nullptr;
  if (about && !profile) {
    ToolMessage("Unrecognized command (" + *about + ")");
    ToolUsage();
  }
  const std::string text = profile ? ToolVerbHelpText(*profile) : ToolUsageText();
  std::fputs(text.c_str(), stdout);
  ToolExit(0);
}

}  // namespace

int RunCommandLineTool(int argc, char** argv) {
  // The manual page is made from the verb table when the program is built: printed
  // before anything is logged, since it is no user's run.
  if (argc == 3 && std::string(argv[1]) == "help" && std::string(argv[2]) == kManualPageArgument) {
    std::fputs(ToolManualPage().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 3;
  }
  Logr::setApplicationNumber(kToolApplicationNumber);
  // Without a log folder (a user with no home) the tool says so once and goes on.
  keepNoLogWithoutLogFolder();
  ToolWrapper::setProcessArguments(argc, argv);
  ToolWrapper::setArgumentCursor(1);
  std::optional<std::string> verb = ToolWrapper::snatchNextArgument(argc, argv);
  setToolVerb(verb ? lowerCasedVerb(*verb) : std::string("?"));
  logStart(argc, argv);
  // Once the log has its place: notices cross programs, and commands may run in engines.
  installSwitchboardWhenAnswering();

  if (!verb) {
    ToolMessage("Missing <command> argument");
    ToolUsage();
  }
  if (toolVerb() == "help" || toolVerb() == "--help") showHelp(argc, argv);
  const ToolVerbProfile* profile = toolVerbProfileNamed(toolVerb());
  if (!profile) {
    ToolMessage("Unrecognized command (" + *verb + ")");
    ToolUsage();
  }
  if (asksForHelp(argc, argv)) {
    std::fputs(ToolVerbHelpText(*profile).c_str(), stdout);
    ToolExit(0);
  }
  try {
    runVerb(*profile, argc, argv);
  } catch (const KLException& e) {
    toolFailed(e.reason(), &e);
  } catch (const std::exception& e) {
    toolFailed(e.what(), &e);
  } catch (...) {
    toolFailed("Unexpected exception", nullptr);
  }
  ToolLogEnd(0);
  return 0;
}

}  // namespace kavrell
