// SchedulerWrapper: the base of the verbs that talk to the scheduler agent (info,
// scheduler, run, unrun, suspend, unsuspend). It fetches the scheduler's list of actions
// once and lets the user name an action by its identifier, by a unique suffix of it
// ("_" and the suffix) or by the beginning of its name. Every call goes through the
// shared scheduler connection; a scheduler that cannot be reached ends the run with
// "* cannot reach the scheduler", status 2. Main thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
  // Sends what `before` asks, then one question, and waits for its answer: a scheduler
  // may answer after the link's barrier (from its own queue), and a late answer must
  // never land in a call that has returned. No answer reads as an unreachable scheduler.
  template <typename T>
  T ask(const std::function<void(VarnixScheduling&, std::function<void(T)>)>& question,
        const std::function<void(VarnixScheduling&)>& before = nullptr);

 private:
  std::optional<std::vector<PlistDictionary>> actionsInfo_;
};

template <typename T>
T SchedulerWrapper::ask(const std::function<void(VarnixScheduling&, std::function<void(T)>)>& question,
                        const std::function<void(VarnixScheduling&)>& before) {
  struct Answer {
    std::mutex lock;
    std::condition_variable given;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  onScheduler([&](VarnixScheduling& scheduler) {
    if (before) before(scheduler);
    question(scheduler, [answer](T value) {
      std::lock_guard hold(answer->lock);
      answer->value = std::move(value);
      answer->given.notify_all();
    });
  });
  std::unique_lock hold(answer->lock);
  if (!answer->given.wait_for(hold, std::chrono::seconds(30), [&] { return answer->value.has_value(); }))
    schedulerUnreachable();
  return std::move(*answer->value);
}

}  // namespace kavrell
