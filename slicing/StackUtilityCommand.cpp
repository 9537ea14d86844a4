/*
 * Carries out one action on the container that a stack configuration describes, or answers a
 * client's questions about it before the command is run. The configuration has to be set first,
 * since the queries and execute() both get their container through it. A guarded query that throws
 * keeps its exception under utilityMutex_, and a later probe run rethrows it, so the client learns
 * of the failure from the command's result. Every query also cancels the quiet timer when it
 * starts and arms it anew when it ends, through blocks queued on the main queue.
 */
#include "slicing/StackUtilityCommand.h"

#include "commands/CommandInfo.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "ipc/VarnixHelper.h"
#include "repository/io/FileSink.h"
#include "repository/io/ObjectBatch.h"
#include "repository/package/RepositoryReference.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"

namespace kavrell {

namespace {

// Indexed by the SubCommand values, so the order of the words must match the enum: 2 gives
// "Create". A number outside 0 to 4 gives null, which callers must check for.
const char* subCommandWord(int32_t subCommand) {
  static const char* const kWords[] = {"Ignore", "Probe", "Create", "Destroy", "Authorize"};
  return subCommand >= 0 && subCommand < 5 ? kWords[subCommand] : nullptr;
}

// "flags" is present even when there are none, while "msg" and "info" are left out when unset, so
// a reader has to test for those two.
PlistDictionary statusDictionary(const StackContainerStatus& status) {
  PlistArray flags;
  for (const std::string& flag : status.flags) flags.push_back(PlistValue(flag));
  PlistDictionary dictionary;
  dictionary["flags"] = PlistValue(std::move(flags));
  if (status.msg) dictionary["msg"] = PlistValue(*status.msg);
  if (status.info) dictionary["info"] = *status.info;
  return dictionary;
}

}  // namespace

StackUtilityCommand::StackUtilityCommand(Private) {
  // The helper is looked up when the action fires, not when the command is made; with no helper
  // the action does nothing.
  terminateAction_ = [] {
    if (auto helper = VarnixHelper::sharedHelper()) helper->fireTerminateMessage();
  };
}

StackUtilityCommand::~StackUtilityCommand() { interactiveSafetyTimer_.cancel(); }

std::shared_ptr<StackUtilityCommand> StackUtilityCommand::make() {
  // The queries call shared_from_this(), which works only on a command owned by a shared_ptr.
  return std::make_shared<StackUtilityCommand>(Private{});
}

void StackUtilityCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// ---- Protocol ----

void StackUtilityCommand::setConfiguration(std::shared_ptr<StackConfiguration> configuration) {
  if (configuration) {
    // The dynamic cast turns a reference of another class into null, and that null is what the
    // base then gets.
    setRepositoryRef(std::dynamic_pointer_cast<RepositoryReference>(
        std::const_pointer_cast<PlistObject>(configuration->repositoryReference())));
    setStack(configuration->UUID());
  }
  // Runs for a null configuration too, which leaves the archive reference and the stack as they
  // were. It comes last because the move empties the pointer that the lines above read.
  StackCommand::setConfiguration(std::move(configuration));
}

void StackUtilityCommand::setSubCommand(int32_t subCommand) {
  {
    std::lock_guard<std::mutex> guard(utilityMutex_);
    subCommand_ = subCommand;
  }
  // Probes and empty runs stay out of the ordinary log.
  if (subCommand == kIgnore) setRootCommandLogRecordClassification(kLogDebug);
  if (subCommand == kProbe) setRootCommandLogRecordClassification(kLogMinutia);
}

int32_t StackUtilityCommand::subCommand() const {
  std::lock_guard<std::mutex> guard(utilityMutex_);
  return subCommand_;
}

// Names are matched exactly, first against this class's own list and then by the base class; a
// query added here needs its name in the list.
bool StackUtilityCommand::supportsOperation(const std::string& operation) const {
  static const char* const kOwn[] = {"setConfiguration", "setSubCommand", "queryContainerStatusWithReply",
                                     "queryStackStateWithReply", "queryStackPrefsWithReply",
                                     "queryStackNamesWithReply"};
  for (const char* own : kOwn) {
    if (operation == own) return true;
  }
  return StackCommand::supportsOperation(operation);
}

std::string StackUtilityCommand::functionalDescriptionBrief(bool) const {
  const char* word = subCommandWord(subCommand());
  return word ? std::string(word) + " " + bestStackDisplayName() : bestStackDisplayName();
}

// ---- Queries ----

void StackUtilityCommand::startInteractiveMessage() {
  // The queued block holds only a weak reference, so a waiting block does not keep the command
  // alive.
  std::weak_ptr<StackUtilityCommand> weak = std::static_pointer_cast<StackUtilityCommand>(shared_from_this());
  DispatchQueue::main().async([weak] {
    if (auto command = weak.lock()) command->interactiveSafetyTimer_.cancel();
  });
  setRunning(true);
}

// The old timer is cancelled before a new one is armed, so one at most is pending. With a limit of
// 300 seconds, queries ending at 0 and 200 seconds let the action fire at 500, not at 300.
void StackUtilityCommand::endInteractiveMessage() {
  std::weak_ptr<StackUtilityCommand> weak = std::static_pointer_cast<StackUtilityCommand>(shared_from_this());
  DispatchQueue::main().async([weak] {
    auto command = weak.lock();
    if (!command) return;
    command->interactiveSafetyTimer_.cancel();
    // Copied so that the timer's block needs no command. An action set after this point takes
    // effect from the next query on.
    std::function<void()> terminate = command->terminateAction_;
    command->interactiveSafetyTimer_ =
        DispatchTimer::oneShot(DispatchQueue::main(), command->utilityTimings_.quietLimit, [terminate] {
          if (terminate) terminate();
        });
  });
}

// A later failure replaces an earlier one, and a later success does not clear it. The quiet timer
// is armed again whether the query succeeded or threw.
void StackUtilityCommand::guardedQuery(const std::function<void()>& query) {
  startInteractiveMessage();
  try {
    query();
  } catch (...) {
    std::lock_guard<std::mutex> guard(utilityMutex_);
    interactiveException_ = std::current_exception();
  }
  endInteractiveMessage();
}

// With no container the reply still goes out, carrying a default status in place of a failure.
void StackUtilityCommand::queryContainerStatusWithReply(const Reply<PlistDictionary>& reply) {
  startInteractiveMessage();
  StackContainerStatus status;
  if (auto stack = container()) stack->populateStatus(status);
  reply(statusDictionary(status));
  endInteractiveMessage();
}

void StackUtilityCommand::queryStackStateWithReply(const Reply<std::string>& reply) {
  guardedQuery([&] {
    // Read before the temporary file is made, so a container that cannot be read leaves no file
    // behind.
    std::shared_ptr<StackState> state = requireContainer().readStackState();
    WBPathRef path = WBPath::tempPathWithPrefix("stackstate", "envs");
    WBFileContentRef file = WBFileContent::contentOfPathObject(path);
    file->createAndOpen(O_RDWR | O_TRUNC, 0600);
    try {
      auto sink = std::make_shared<FileSink>(file);
      writeSomeObjects(*sink, state->asObjects(), 0);
    } catch (...) {
      file->closeReturningException();
      throw;
    }
    // Closed before the reply, so the receiver of the path opens a finished stream. The file stays
    // for the receiver to remove.
    file->close();
    reply(path->cPath());
  });
}

void StackUtilityCommand::queryStackPrefsWithReply(const Reply<std::optional<PlistDictionary>>& reply) {
  startInteractiveMessage();
  reply(readPrefs());
  endInteractiveMessage();
}

void StackUtilityCommand::queryStackNamesWithReply(const Reply<std::vector<std::string>>& reply) {
  guardedQuery([&] { reply(requireContainer().listStacks()); });
}

// ---- Running ----

StackContainer& StackUtilityCommand::requireContainer() {
  auto stack = container();
  if (stack) return *stack;
  // Tells the two causes apart: no configuration at all, or one from which no container could be
  // made.
  if (!configuration()) {
    throw KLException(KLException::Process, kStackNotDefined)
        .setExpected(PlistValue(stackIdentifier().value_or(std::string())))
        .setExplanation("nostack");
  }
  throw KLException(KLException::Process, kNoContainer).setDetail(PlistValue(configuration()->UUID()), "stack");
}

void StackUtilityCommand::execute() {
  StackContainer& stack = requireContainer();
  stack.beginSession();
  switch (subCommand()) {
    case kIgnore:
      throw KLException(KLException::Process, "no subcommand specified");
    case kProbe: {
      std::exception_ptr kept;
      {
        std::lock_guard<std::mutex> guard(utilityMutex_);
        // Copied out so that the lock is not held while logging and rethrowing.
        kept = interactiveException_;
      }
      if (kept) {
        try {
          // This first rethrow only gives access to the exception for the log; the second one
          // sends the original on. Something not derived from std::exception leaves from here,
          // unlogged.
          std::rethrow_exception(kept);
        } catch (const std::exception& e) {
          Logr::log(kLogDebug, e);
        }
        std::rethrow_exception(kept);
      }
      break;
    }
    case kCreate:
      createContainer();
      break;
    case kDestroy:
      destroyContainer();
      break;
    case kAuthorize:
      authorizeContainer();
      break;
    default:
      break;
  }
  stack.endSession();
}

void StackUtilityCommand::createContainer() {
  requireContainer().createContainer();
  Logr::logFormat(kLogPlain, nullptr, "Created %s container %s", configuration()->humanReadableType().c_str(),
                  configuration()->displayName().c_str());
}

void StackUtilityCommand::destroyContainer() {
  requireContainer().destroyContainer();
  Logr::logFormat(kLogPlain, nullptr, "Destroyed %s container %s", configuration()->humanReadableType().c_str(),
                  configuration()->displayName().c_str());
}

void StackUtilityCommand::authorizeContainer() {
  // The callback holds its own copy of the semaphore, so an answer that arrives after the wait has
  // given up touches nothing of this function's stack.
  DispatchSemaphore answered(0);
  requireContainer().authenticate([answered](bool, PlistValue) { answered.signal(); });
  // Blocks the command's thread, so the answer must come from another one.
  if (!answered.waitFor(utilityTimings_.authorizationLimit)) {
    Logr::log(kLogCaution, "timed out waiting for authorization");
    throw KLException(KLException::Security, "authorization timed out");
  }
}

}  // namespace kavrell
