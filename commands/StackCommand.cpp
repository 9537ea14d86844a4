/*
 * Turns a stack identifier into a checked configuration and, on first demand, into the container
 * the command works in. setStack has to come before didMakeRepositoryPackage, which looks the
 * configuration up; prepareStackRepository then opens the archive and tries to make the
 * container's folder reachable. The exclusive session and the preferences snapshot both go through
 * container(), so they share one object until the configuration is replaced. Trouble with the
 * snapshot or the script's stack names is logged and swallowed, while a missing or mismatched
 * stack stops the command with an exception.
 */
#include "commands/StackCommand.h"

#include <unistd.h>

#include "foundation/AlertInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBBookmarkPath.h"
#include "status/CommandStatusMonitoring.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"

namespace kavrell {

namespace {

constexpr uint64_t kResolveWithoutUI = 0x100;

// F_OK asks only for existence, not for read or write permission. access follows symbolic links,
// so a link whose target is gone counts as absent.
bool itemExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// A KLException is logged together with its details in one call; for other exceptions a caution
// line is written first and the exception is attached beneath it.
void logCaution(const std::string& message, const std::exception& e) {
  if (auto* known = dynamic_cast<const KLException*>(&e)) {
    Logr::logMessageWithExceptionDetails(kLogCaution, nullptr, message, known);
  } else {
    Logr::log(kLogDetails, Logr::log(kLogCaution, message), e);
  }
}

}  // namespace

StackCommand::StackCommand() = default;
StackCommand::~StackCommand() = default;

// ---- Protocol ----

void StackCommand::setStack(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> guard(stackMutex_);
  stackIdentifier_ = std::move(identifier);
}

std::optional<std::string> StackCommand::stackIdentifier() const {
  std::lock_guard<std::mutex> guard(stackMutex_);
  return stackIdentifier_;
}

void StackCommand::setSliceMatchingMode(int32_t mode) { setMatchMode(mode); }

// The value is stored as given, without a check against the MatchMode range.
void StackCommand::setMatchMode(int32_t mode) {
  std::lock_guard<std::mutex> guard(stackMutex_);
  matchMode_ = mode;
}

int32_t StackCommand::matchMode() const {
  std::lock_guard<std::mutex> guard(stackMutex_);
  return matchMode_;
}

void StackCommand::setStackDisplayName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> guard(stackMutex_);
  placeholderDisplayName_ = std::move(name);
}

bool StackCommand::supportsOperation(const std::string& operation) const {
  return operation == "setStack" || operation == "setSliceMatchingMode" || operation == "setStackDisplayName" ||
         RepositoryCommand::supportsOperation(operation);
}

// ---- Configuration and container ----

void StackCommand::setConfiguration(std::shared_ptr<StackConfiguration> configuration) {
  configuration_ = std::move(configuration);
  // The old container was made from the previous configuration; dropping it makes the next
  // container() call build one from the new.
  container_.reset();
}

// A null result of makeContainer is not remembered, so the next call tries again. shared_from_this
// needs the command to be owned by a shared_ptr already, which rules out calls from a constructor.
std::shared_ptr<StackContainer> StackCommand::container() {
  if (!container_ && configuration_) {
    container_ = configuration_->makeContainer();
    if (container_) container_->setProcessDelegate(shared_from_this());
  }
  return container_;
}

// The order matters: the information is read within the session and validated before exclusive use
// is claimed, so a container that fails validation is never claimed. Cleaning up an interrupted
// deletion alters the container and therefore waits for the claim.
std::shared_ptr<StackContainer> StackCommand::beginExclusiveContainerSession() {
  std::shared_ptr<StackContainer> stack = container();
  if (!stack) throw KLException(KLException::Process, "stack container undefined");
  stack->beginSession();
  stack->validateInfo(stack->readInfo());
  stack->claimExclusiveUse();
  // Before anything reads the slices: a deletion cut short left some as scribble
  // folders that would pass for slices half written.
  stack->finishInterruptedDeletion();
  return stack;
}

std::string StackCommand::bestStackDisplayName() const {
  // The configuration is read without the lock, which guards only the placeholder below.
  if (configuration_) return configuration_->displayName();
  std::lock_guard<std::mutex> guard(stackMutex_);
  return placeholderDisplayName_.value_or("stack");
}

void StackCommand::didMakeRepositoryPackage() {
  RepositoryCommand::didMakeRepositoryPackage();
  const std::optional<std::string> identifier = stackIdentifier();
  // Having no stack chosen is not an error here: configuration_ stays null and container() answers
  // null.
  if (!identifier) return;
  auto found = repository()->stackConfigurationForIdentifier(*identifier);
  if (!found) {
    // The reader refuses a file that is undecodable or holds another stack; such a file
    // is reported and kept, never taken for the stack nor removed.
    WBPathRef file = repository()->stackConfigurationURLForIdentifier(*identifier);
    // Separates two reasons for finding nothing: a file that is there but was refused gives
    // "inconsistent stack identifier", no file at all gives "stack is not defined".
    if (file && file->exists()) {
      LogLine line = Logr::log(kLogCaution, kInvalidConfigurationFile);
      Logr::log(kLogDetails, line, "path", PlistValue(file->cPath()));
      throw KLException(KLException::Process, kInconsistentStack).setExpected(PlistValue(*identifier));
    }
    throw KLException(KLException::Process, kStackNotDefined)
        .setExpected(PlistValue(*identifier))
        .setExplanation("nostack");
  }
  logConfiguration(*found);
  // Both sides go through canonicalIdentifier, so spellings that it maps to one form count as the
  // same stack.
  if (StackConfiguration::canonicalIdentifier(found->UUID()) != StackConfiguration::canonicalIdentifier(*identifier)) {
    Logr::log(kLogCaution, kInvalidConfigurationFile);
    throw KLException(KLException::Process, kInconsistentStack)
        .setDetail(PlistValue(found->UUID()), "id")
        .setExpected(PlistValue(*identifier));
  }
  setConfiguration(std::move(found));
}

void StackCommand::logConfiguration(const StackConfiguration& configuration) {
  LogLine line = Logr::log(kLogPlain, nullptr, "stack", PlistValue(configuration.displayName()));
  Logr::log(kLogDetails, line, "type", PlistValue(configuration.humanReadableType()));
  Logr::log(kLogDetails, line, "container", PlistValue(configuration.technicalDescription()));
  Logr::log(kLogDebug, line, "uuid", PlistValue(configuration.UUID()));
}

// ---- Preparing ----

void StackCommand::prepareStackRepository() {
  // Taken before the archive is opened, because the description can change by then; the comparison
  // below reports and logs the new one only when it differs.
  const std::string description = displayDescription();
  prepareRepository();
  reachContainerFolder();
  if (displayDescription() != description) {
    if (auto monitor = statusMonitor()) monitor->setEventValue("name.change", PlistValue(true));
    logCommandDescriptionWithClassification(kLogPlain);
  }
}

// Tries in turn the path as it stands, a resolve without user interface and a quiet resolve.
// Failure raises nothing from here; it only leaves out the "mounted.stk" event, and the command
// goes on.
void StackCommand::reachContainerFolder() {
  WBBookmarkPathRef bookmark = configuration_ ? configuration_->bookmark() : nullptr;
  if (!bookmark) return;
  auto monitor = statusMonitor();
  auto event = [&](const char* key, const std::string& path) {
    if (monitor) monitor->setEventValue(key, PlistValue(path));
  };
  event("working.stk", bookmark->cPath());
  if (itemExists(bookmark->cPath())) return;
  if (monitor) monitor->setStatusWithDescription("Locating stack container");
  // A successful resolve is not enough: the path is read again afterwards and must exist.
  bool found = bookmark->resolveWithOptions(kResolveWithoutUI) && itemExists(bookmark->cPath());
  if (!found) {
    // No agent of the user's session resolves stack bookmarks here; say so and try once
    // more without one.
    Logr::log(kLogMinutia, nullptr, "unresolved stack container", PlistValue(bookmark->cPath()));
    bookmark->resolveQuietly();
    found = itemExists(bookmark->cPath());
  }
  // Runs even when the folder was not found. A true answer announces the path again and saves the
  // configuration, so that the refreshed bookmark is kept for later runs.
  if (bookmark->refresh()) {
    event("working.stk", bookmark->cPath());
    configuration_->save();
  }
  if (found) event("mounted.stk", bookmark->cPath());
}

// ---- Preferences snapshot ----

std::optional<PlistDictionary> StackCommand::readPrefs() {
  try {
    auto stack = container();
    if (!stack) return std::nullopt;
    auto file = stack->packageFolder()->fileNamed(StackContainer::kPrefsFileName);
    if (!file) return std::nullopt;
    PlistValue properties = file->readProperties();
    if (const PlistDictionary* dictionary = properties.dictionary()) return *dictionary;
    // Caught just below, so a wrong type is logged like a failed read.
    throw KLException(KLException::Data, "container snapshot is not a dictionary");
  } catch (const std::exception& e) {
    logCaution("Problem reading container snapshot", e);
  }
  return std::nullopt;
}

void StackCommand::writePrefs(const PlistDictionary& snapshot) {
  // Declared outside the try block so that the handler can still reach and remove it.
  StackContainerItem::Ref scribble;
  try {
    auto stack = container();
    if (!stack) throw KLException(KLException::Process, "stack has no container");
    auto root = stack->packageFolder();
    auto file = root->promiseSubfileWithName(StackContainer::kPrefsFileName);
    scribble = file->promiseScribbleVersion();
    auto scribbleFile = std::dynamic_pointer_cast<StackContainerFile>(scribble);
    if (!scribbleFile) throw KLException(KLException::Bug, "scribble of a file is not a file");
    scribbleFile->writeProperties(PlistValue(snapshot));
    // Comes after the complete write, so a failure while writing never puts a partial snapshot
    // under the final name.
    stack->moveItem(scribble, root, std::string(StackContainer::kPrefsFileName));
  } catch (const std::exception& e) {
    logCaution("Problem writing container snapshot", e);
    // Null when the failure came before the scribble was promised; then there is nothing to
    // remove.
    if (scribble) {
      try {
        scribble->remove();
      } catch (const std::exception&) {
        // the scribble name is swept by the next cascade's clean-up
      }
    }
  }
}

// ---- Scripts and alerts ----

void StackCommand::composePrologEnvironment(ScriptEnvironment& environment) {
  RepositoryCommand::composePrologEnvironment(environment);
  auto identifier = stackIdentifier();
  if (!identifier) return;
  environment["KL_STACK_UUID"] = *identifier;
  // The base call above comes first, so a reachability value it sets is already there to be
  // tested.
  if (environment["KL_ARCHIVE_REACHABLE"] == "1") addStackNames(environment, *identifier);
}

// Makes its own package object from the path and so does not depend on repository() being ready.
// The variables are set one by one; those set before a failure stay.
void StackCommand::addStackNames(ScriptEnvironment& environment, const std::string& identifier) {
  try {
    auto path = repositoryRef() ? repositoryRef()->path() : std::nullopt;
    if (!path) return;
    auto package = RepositoryPackage::makeWithRepositoryPath(*path);
    auto config = package->stackConfigurationForIdentifier(identifier);
    if (!config) return;
    environment["KL_STACK_DISPLAY_NAME"] = config->displayName();
    environment["KL_STACK_TYPE"] = config->humanReadableType();
    environment["KL_STACK_DESCRIPTION"] = config->humanReadableDescription();
    if (auto url = config->url()) environment["KL_STACK_URL"] = *url;
    environment["KL_STACK_CONTAINER"] = config->containerName();
  } catch (const std::exception& e) {
    // The script gets what could be found; the stack's names are a convenience.
    Logr::log(kLogDebug, Logr::debugMessage("stack names for the script environment"), e);
  }
}

std::shared_ptr<AlertInfo> StackCommand::exceptionExplanation() {
  std::exception_ptr exception = executionException();
  if (!exception) return nullptr;
  try {
    // Rethrowing is the way to get a typed exception out of an exception_ptr. One not derived from
    // std::exception, or not explained by the stack's own texts, falls through to the base.
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    if (auto info = AlertInfoForStackException(&e)) return info;
  } catch (...) {
  }
  return RepositoryCommand::exceptionExplanation();
}

}  // namespace kavrell
