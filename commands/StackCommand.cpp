#include "commands/StackCommand.h"

#include "foundation/AlertInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {

StackCommand::StackCommand() = default;
StackCommand::~StackCommand() = default;

void StackCommand::setStack(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> guard(stackMutex_);
  stackIdentifier_ = std::move(identifier);
}

std::optional<std::string> StackCommand::stackIdentifier() const {
  std::lock_guard<std::mutex> guard(stackMutex_);
  return stackIdentifier_;
}

bool StackCommand::supportsOperation(const std::string& operation) const {
  return operation == "setStack" || RepositoryCommand::supportsOperation(operation);
}

void StackCommand::didMakeRepositoryPackage() {
  RepositoryCommand::didMakeRepositoryPackage();
  const std::optional<std::string> identifier = stackIdentifier();
  if (!identifier) return;
  auto found = repository()->stackConfigurationForIdentifier(*identifier);
  if (!found) {
    throw KLException(KLException::Process, kStackNotDefined)
        .setExpected(PlistValue(*identifier))
        .setExplanation("nostack");
  }
  Logr::log(kLogPlain, nullptr, "stack", PlistValue(found->UUID()));
  if (StackConfiguration::canonicalIdentifier(found->UUID()) != StackConfiguration::canonicalIdentifier(*identifier)) {
    // Removing the stray configuration is the stack engine's business; this command
    // only refuses to work on it.
    throw KLException(KLException::Process, kInconsistentStack)
        .setDetail(PlistValue(found->UUID()), "id")
        .setExpected(PlistValue(*identifier));
  }
  configuration_ = std::move(found);
}

void StackCommand::composePrologEnvironment(ScriptEnvironment& environment) {
  RepositoryCommand::composePrologEnvironment(environment);
  if (auto identifier = stackIdentifier()) environment["KL_STACK_UUID"] = *identifier;
}

std::shared_ptr<AlertInfo> StackCommand::exceptionExplanation() {
  std::exception_ptr exception = executionException();
  if (!exception) return nullptr;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    if (auto info = AlertInfoForStackException(&e)) return info;
  } catch (...) {
  }
  return RepositoryCommand::exceptionExplanation();
}

}  // namespace kavrell
