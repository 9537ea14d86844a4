#include "tool/HoldWrapper.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/ReferenceDate.h"

namespace kavrell {

void HoldWrapper::parseRequiredArguments(int argc, char** argv) {
  SchedulerWrapper::parseRequiredArguments(argc, argv);
  std::string subcommand;
  icu::UnicodeString::fromUTF8(snatchRequiredArgument("subcommand", argc, argv))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(subcommand);
  if (subcommand == "hold") {
    hold_ = true;
    const std::string time = snatchRequiredArgument("<time>", argc, argv);
    // A hold that would end before it began ends the one in force instead: say so
    // rather than report a hold that was never made.
    const size_t first = time.find_first_not_of(" \t");
    if (first != std::string::npos && time[first] == '-') invalidArgument(time, "a hold cannot end in the past");
    until_ = parseDateArg(time);
    if (until_ <= std::chrono::system_clock::now()) invalidArgument(time, "a hold cannot end in the past");
  } else if (subcommand != "resume") {
    invalidArgument(subcommand, primaryCommand() + " command understands: hold <until> | resume");
  }
}

void HoldWrapper::doIt() {
  if (hold_) {
    holdSchedules();
  } else {
    resumeSchedules();
  }
  std::fflush(stdout);
}

void HoldWrapper::holdSchedules() {
  const double held = ask<double>(
      [](VarnixScheduling& scheduler, std::function<void(double)> reply) {
        scheduler.queryHoldTimeWithReply(std::move(reply));
      },
      [this](VarnixScheduling& scheduler) { scheduler.setHoldTime(schedulerTime(until_)); });
  std::optional<PlistDate> heldUntil = dateFromReferenceInterval(held);
  // A scheduler that took the hold but tells no time of it answered nothing usable.
  if (!heldUntil) schedulerUnreachable();
  std::printf("All action schedules held until %s\n", prettyDate(*heldUntil).c_str());
}

void HoldWrapper::resumeSchedules() {
  const double held = ask<double>([](VarnixScheduling& scheduler, std::function<void(double)> reply) {
    scheduler.queryHoldTimeWithReply(std::move(reply));
  });
  onScheduler([](VarnixScheduling& scheduler) { scheduler.setHoldTime(0); });
  if (held != 0) std::printf("Action schedules resumed\n");
}

}  // namespace kavrell
