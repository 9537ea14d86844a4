/*
 * Carries messages to a command through performOnCommand, which asks the virtual command() for the
 * target and runs a block on it. Identifier queries and listener removal both take that path, so a
 * kind that overrides performOnCommand changes how they travel too. The mutex guards only the
 * stored tolerance and listener identifier and is not held while a block runs.
 */
#include "ipc/CommandTaskConnection.h"

#include <cmath>
#include <limits>
#include <utility>

#include "ipc/CommandMessaging.h"

namespace kavrell {

namespace {
// The per-thread connection log line.
thread_local LogLine threadLogLine;
}  // namespace

double clampedTolerance(double tolerance) {
  if (std::isinf(tolerance) && tolerance > 0) return tolerance;
  // The negated test catches NaN, for which each ordered comparison is false, and also negative
  // infinity.
  if (!(tolerance > 0)) return 0;  // negative, NaN
  return tolerance > 1 ? 1 : tolerance;
}

int64_t retryAttemptsForTolerance(double tolerance) {
  const double clamped = clampedTolerance(tolerance);
  // Converting infinity to an integer is undefined, so it is answered before the cast.
  if (std::isinf(clamped)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(100 * clamped + 20);
}

std::string CommandTaskConnection::processIdentifier() {
  std::string identifier;
  // The answer lands in a local by reference, so it must arrive before performOnCommand returns.
  performOnCommand([&identifier](CommandMessaging& command) {
    command.queryProcessIdentifierWithReply([&identifier](std::string answer) { identifier = std::move(answer); });
  });
  return identifier;
}

void CommandTaskConnection::connectToListener(const std::shared_ptr<CommandListener>&) {}

void CommandTaskConnection::disconnectFromListener() {
  std::optional<std::string> identifier = listenerIdentifier();
  if (!identifier) return;
  performOnCommand([&identifier](CommandMessaging& command) { command.removeListenerWithIdentifier(*identifier); });
  // Reached only if the removal did not throw; otherwise the identifier stays stored.
  setListenerIdentifier(std::nullopt);
}

void CommandTaskConnection::performOnCommand(const CommandBlock& block) {
  std::shared_ptr<CommandMessaging> target = command();
  if (target) block(*target);
}

void CommandTaskConnection::setTolerance(double tolerance) {
  std::lock_guard<std::mutex> guard(mutex_);
  tolerance_ = clampedTolerance(tolerance);
}

double CommandTaskConnection::tolerance() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return tolerance_;
}

std::optional<std::string> CommandTaskConnection::listenerIdentifier() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return listenerIdentifier_;
}

void CommandTaskConnection::setListenerIdentifier(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> guard(mutex_);
  listenerIdentifier_ = std::move(identifier);
}

LogLine CommandTaskConnection::logLine() { return threadLogLine; }

void CommandTaskConnection::setLogLine(LogLine line) { threadLogLine = std::move(line); }

}  // namespace kavrell
