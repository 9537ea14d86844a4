// SchedulerWrapper: the base of the verbs that talk to the scheduler agent (info,
// scheduler, run, unrun, suspend, unsuspend). It fetches the scheduler's list of actions
// once and lets the user name an action by its identifier, by a unique suffix of it
// ("_" and the suffix) or by the beginning of its name. Every call goes through the
// shared scheduler connection; a scheduler that cannot be reached ends the run with
// "* cannot reach the scheduler", status 2. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/SchedulerProtocolDeclarations.h"
#include "tool/ToolWrapper.h"

namespace kavrell {

class SchedulerWrapper : public ToolWrapper {
 public:
  static constexpr const char* kIdentifierKey = "uuid";
  static constexpr const char* kTitleKey = "title";
  static constexpr const char* kMinimalIDKey = "minID";

  using ToolWrapper::ToolWrapper;

  // The scheduler's actions, each with "minID"; fetched on first use and kept.
  const std::vector<PlistDictionary>& actionsInfo();
  // The action the pattern names; none when it names none.
  std::optional<PlistDictionary> actionInfoForIdentifier(const std::string& pattern);

  // The actions of a reply with "minID" added: "_" and the shortest suffix of the
  // identifier, lower-cased, that no other identifier ends with (the whole identifier
  // when every suffix is shared). Entries without a text identifier are left out.
  static std::vector<PlistDictionary> withMinimalIdentifiers(const PlistArray& reply);
  static std::string shortestUniqueSuffix(const std::string& identifier, const std::vector<std::string>& identifiers);

  // The texts of an action dictionary's identifier, "minID" and title ("" when absent).
  static std::string textOf(const PlistDictionary& action, const char* key);
  // Seconds since the reference date (2001-01-01 UTC), as the scheduler takes times.
  static double schedulerTime(PlistDate date);

 protected:
  // Runs block with the scheduler's proxy and waits until its calls were answered; ends
  // the run when the scheduler cannot be reached.
  void onScheduler(const std::function<void(VarnixScheduling&)>& block);
  [[noreturn]] void schedulerUnreachable();

 private:
  std::optional<std::vector<PlistDictionary>> actionsInfo_;
};

}  // namespace kavrell
