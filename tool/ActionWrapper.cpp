/*
 * Carries out the run, unrun, suspend and resume work of the tool on scheduler actions. Parsing
 * comes first: each plain argument is resolved to an action dictionary and kept in actions_, and
 * the time option fills at_. doIt then picks runActions or suspendActions by the primary command,
 * and these send one scheduler request per action, in argument order, and print a line for each.
 */
#include "tool/ActionWrapper.h"

#include <chrono>
#include <cstdio>

#include "foundation/Logr.h"
#include "tool/ToolMessages.h"

namespace kavrell {

const ToolOptionTable& ActionWrapper::argsDef() {
  // Built on the first call and shared afterwards; the entry routes the option's argument to
  // atOption.
  static const ToolOptionTable table = {{'t', "at", true, 0, toolOption(&ActionWrapper::atOption)}};
  return table;
}

void ActionWrapper::parseNonOptionArgument(const std::string& argument) {
  std::optional<PlistDictionary> action = actionInfoForIdentifier(argument);
  // This call must not return when nothing matches, because the next line unwraps action.
  if (!action) invalidArgument(argument, "<action> can be one of: ID | _ID-Suffix | 'Beginning of action name'");
  actions_.push_back(std::move(*action));
}

void ActionWrapper::atOption(const std::string& argument) {
  // The primary command has to be known before this option is parsed.
  if (primaryCommand() != "run") invalidArgument("-t/--at", "invalid option");
  at_ = parseDateArg(argument);
}

void ActionWrapper::doIt() {
  if (actions_.empty()) toolFailure("Missing <action> argument(s)");
  if (actions_.size() == 1) Logr::log(kLogSubrosa, LogLine(), "actionID", PlistValue(textOf(actions_[0], kIdentifierKey)));
  const std::string verb = primaryCommand();
  if (verb == "run" || verb == "unrun") {
    runActions(verb == "run");
  } else {
    // Every verb other than run and unrun comes here, and all but suspend mean resume.
    suspendActions(verb == "suspend");
  }
}

void ActionWrapper::refuseActionsThatCannotRun() const {
  // The scheduler cannot start an action without a valid verb: asked to run it, it would
  // only log that the action could not be started. Nothing is asked when one is such.
  bool refused = false;
  for (const PlistDictionary& action : actions_) {
    const auto runnable = action.find("runnable");
    // An action without the runnable key is let through.
    if (runnable == action.end() || runnable->second.boolValue(true)) continue;
    ToolMessage("cannot run action " + textOf(action, kTitleKey) + " (" + textOf(action, kMinimalIDKey) +
                "): the action has no valid verb");
    refused = true;
  }
  // Exiting after the loop lets the user see every refused action in one go.
  if (refused) ToolExit(2);
}

void ActionWrapper::runActions(bool run) {
  // Checked before the first request, so a bad action late in the list cannot leave earlier ones
  // scheduled. Canceling needs no such check.
  if (run) refuseActionsThatCannotRun();
  // The runs start one second apart; unrun sends no time.
  double time = run ? schedulerTime(at_.value_or(std::chrono::system_clock::now())) : 0;
  for (const PlistDictionary& action : actions_) {
    const std::string identifier = textOf(action, kIdentifierKey);
    onScheduler([&](VarnixScheduling& scheduler) { scheduler.setActionToExecuteAt(identifier, time); });
    if (run) {
      const std::string when = at_ ? "at " + prettyDate(*at_) : std::string("now");
      std::printf("Scheduled action %s (%s) to run %s\n", textOf(action, kTitleKey).c_str(),
                  textOf(action, kMinimalIDKey).c_str(), when.c_str());
      // Three actions asked for at 10:00:00 are sent as 10:00:00, 10:00:01 and 10:00:02, while
      // each printed line names the requested time.
      time += 1;
    } else {
      std::printf("Scheduled run of action %s (%s) canceled\n", textOf(action, kTitleKey).c_str(), identifier.c_str());
    }
    // Output to a pipe is buffered, so flushing shows each result before the next request is made.
    std::fflush(stdout);
  }
}

void ActionWrapper::suspendActions(bool suspend) {
  for (const PlistDictionary& action : actions_) {
    onScheduler([&](VarnixScheduling& scheduler) {
      scheduler.setActionSuspended(textOf(action, kIdentifierKey), suspend);
    });
    std::printf("Schedule for action %s (%s) %s\n", textOf(action, kTitleKey).c_str(),
                textOf(action, kMinimalIDKey).c_str(), suspend ? "suspended" : "resumed");
    // Flushed per action, so the lines already earned are out if a later request ends the tool.
    std::fflush(stdout);
  }
}

}  // namespace kavrell
