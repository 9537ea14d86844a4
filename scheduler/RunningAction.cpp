/*
 * Carries one run of an action from launch to end. runCommand checks the action, launches its
 * command, sets it up and connects to it under a hold; from then on setHeldReason passes each
 * change of the hold over that connection. Progress updates bring in the working container and
 * mounted paths, and the end is posted once, whether the command stopped or its link was lost.
 * snapshot describes a run that is still connected, and makeFromSnapshot with reconnect rebuilds
 * the run from that description.
 */
#include "scheduler/RunningAction.h"

#include <cmath>

#include "actions/ActionCondition.h"
#include "actions/CaptureVerb.h"
#include "commands/ArchiveCommandSettings.h"
#include "commands/Command.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandMessaging.h"
#include "ipc/CommandOnXPCConnection.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "platform/NotificationCenter.h"
#include "platform/ReferenceDate.h"

namespace kavrell {

namespace {

// Tolerances of the command connection: while the command is set up, and afterwards.
constexpr double kSetUpTolerance = 0.5;
constexpr double kRunningTolerance = 1.0;

KLException refusal(const std::string& reason, const std::string& uuid) {
  return KLException(KLException::Process, reason).setDetail(PlistValue(uuid), "uuid");
}

// The settings of the action's verb reach the command through the archive command
// protocol when it runs in an engine, directly when it runs in this process.
void performOnArchiveCommand(CommandTaskConnection& connection,
                             const std::function<void(CommandMessaging&, ArchiveCommandSettings&)>& block) {
  // The kind of connection picks the route. For an engine, both proxies are built on the link and
  // live only while the block runs, so the block must not keep references to them.
  if (auto engine = dynamic_cast<CommandOnXPCConnection*>(&connection)) {
    engine->performOnLink([&block](const std::shared_ptr<MessageConnection>& link) {
      CommandMessagingProxy command(link);
      RemoteArchiveCommandSettings settings(link);
      block(command, settings);
    });
    // Without this return the block would be performed a second time by the direct route.
    return;
  }
  connection.performOnCommand([&block](CommandMessaging& command) {
    LocalArchiveCommandSettings settings(command);
    block(command, settings);
  });
}

// A missing key and a value that is not a string both give none, so callers need a single check.
std::optional<std::string> snapshotText(const PlistDictionary& snapshot, const char* key) {
  const auto found = snapshot.find(key);
  if (found == snapshot.end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

// A finite number of seconds since the reference date, else none.
std::optional<PlistDate> snapshotDate(const PlistDictionary& snapshot, const char* key) {
  const auto found = snapshot.find(key);
  if (found == snapshot.end() || !found->second.isNumber()) return std::nullopt;
  return dateFromReferenceInterval(found->second.realValue());
}

}  // namespace

RunningAction::RunningAction(ActionItem::Ref action, PlistDate scheduledTime, bool runOnce)
    : action_(std::move(action)), scheduledTime_(scheduledTime), runOnce_(runOnce) {}

RunningAction::Ref RunningAction::make(ActionItem::Ref action, PlistDate scheduledTime, bool runOnce) {
  if (!action) throw KLException(KLException::Bug, "running action without action");
  auto made = std::make_shared<RunningAction>(std::move(action), scheduledTime, runOnce);
  // Attaching needs shared_from_this, which works only once a shared_ptr owns the object, so it
  // cannot move into the constructor.
  made->attachToConditions();
  return made;
}

RunningAction::~RunningAction() {
  // The conditions keep their run weakly; once it is gone they answer for no run.
  for (const auto& condition : conditions()) condition->setActionInfo(nullptr);
}

// The list is built afresh on each call, and stored values that do not decode to a condition are
// left out.
std::vector<ActionConditionRef> RunningAction::conditions() const {
  std::vector<ActionConditionRef> conditions;
  for (const auto& value : action_->conditions())
    if (auto condition = ActionCondition::fromDecodedValue(value)) conditions.push_back(condition);
  return conditions;
}

// shared_from_this is inherited and yields a base pointer, hence the cast down.
RunningAction::Ref RunningAction::self() { return std::static_pointer_cast<RunningAction>(shared_from_this()); }

void RunningAction::attachToConditions() {
  for (const auto& condition : conditions()) condition->setActionInfo(self());
}

std::string RunningAction::actionUUID() const { return action_->uuid().value_or(std::string()); }

// None means that the action captures nothing or has no capture set, which differs from a set with
// an empty list of paths.
std::optional<std::vector<std::string>> RunningAction::captureItemPaths() const {
  auto capture = std::dynamic_pointer_cast<CaptureVerb>(action_->verb());
  if (!capture || !capture->captureSet()) return std::nullopt;
  return capture->captureSet()->stringPaths();
}

WBVolumeInfoRef RunningAction::volumeHolding(const std::string& path) {
  try {
    return WBVolumeInfo::volumeInfoForPath(path);
  } catch (const KLException&) {
    return nullptr;
  }
}

// The container's path is known only after a progress update has named it, so early in a run just
// the archive's volume is listed. When archive and container share a volume, it appears twice.
std::vector<WBVolumeInfoRef> RunningAction::workVolumes() const {
  std::vector<WBVolumeInfoRef> volumes;
  auto reference = repositoryReference();
  const std::optional<std::string> archivePath = reference ? reference->path() : std::nullopt;
  auto archiveVolume = archivePath ? volumeHolding(*archivePath) : nullptr;
  if (!archiveVolume) return volumes;
  volumes.push_back(archiveVolume);
  if (!workingContainerPath_) return volumes;
  if (auto stackVolume = volumeHolding(*workingContainerPath_)) volumes.push_back(stackVolume);
  return volumes;
}

// ---- Holding ----

void RunningAction::setHeldReasonForResource(const std::optional<std::string>& reason) {
  if (!reason) {
    // Only the flag changes here: heldReason_ stays, and the command remains held until
    // setHeldReason is called with none.
    heldForResource_ = false;
    return;
  }
  heldForResource_ = true;
  setHeldReason(reason);
}

void RunningAction::setHeldReason(const std::optional<std::string>& reason) {
  // An unchanged reason sends nothing, so callers may repeat it freely.
  if (reason == heldReason_) return;
  heldReason_ = reason;
  auto current = connection();
  // Before launch the reason is only remembered; launchAndSetUp sends a hold of its own once there
  // is a connection.
  if (!current) return;
  current->performOnCommand([&reason](CommandMessaging& command) {
    if (reason)
      command.holdWithReason(*reason);
    else
      command.releaseHold();
  });
}

// ---- Launching ----

void RunningAction::runCommand(const Launcher& launch) {
  // All checks come before the launch, so a refused action never starts an engine. The verb's
  // validity is tested before its command name, and an invalid verb is reported with that name, or
  // with an empty string if it has none.
  const std::string uuid = actionUUID();
  if (!action_->repositoryReference()) throw refusal("Action has no archive reference", uuid);
  auto verb = action_->verb();
  if (!verb || !verb->isValid())
    throw refusal("No valid action defined", uuid)
        .setDetail(PlistValue(verb && verb->commandName() ? *verb->commandName() : std::string()), "command");
  if (!verb->commandName()) throw refusal("Action has no command identifier", uuid);
  launchAndSetUp(launch, *verb->commandName());
}

void RunningAction::launchAndSetUp(const Launcher& launch, const std::string& commandName) {
  // Until connectToCommand this local pointer is what keeps the connection alive.
  auto launched = launch(commandName);
  if (!launched) throw KLException(KLException::Process, "helper did not start").setDetail(PlistValue(commandName), "Name");
  try {
    launched->setTolerance(kSetUpTolerance);
    // This must precede setUpCommand, which reads the chaparone and passes it to the action's
    // set-up.
    if (launched->isPrivileged()) setResourceChaparone(std::make_shared<URLResourceChaparone>());
    setUpCommand(*launched);
    connectToCommand(launched);
    // setHeldReason sends only through connection(), so it follows connectToCommand. The hold must
    // also be in place before the command is run on the next line, or the command could start work
    // before the scheduler lets it.
    setHeldReason(std::string(kWaitingOnScheduler));
    // The base class is named because this class's own runCommand, which takes a launcher, hides
    // it.
    CommandManager::runCommand();
    for (const auto& condition : conditions()) condition->actionIsHolding();
    // Set-up is over, so the tolerance goes from 0.5 to 1.0.
    launched->setTolerance(kRunningTolerance);
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogDebug, nullptr, "failed to start helper %s",
                                   launched->connectionName().value_or(commandName).c_str());
    Logr::log(kLogDetails, line, e);
    // No engine may stay behind, held for a scheduler that gave up on it.
    try {
      launched->performOnCommand([](CommandMessaging& command) { command.cancelFrom(Command::kCancelSourceItself); });
    } catch (const std::exception& cancelFailure) {
      Logr::log(kLogDebug, line, cancelFailure);
    }
    throw;
  }
}

void RunningAction::setUpCommand(CommandTaskConnection& connection) {
  const std::string uuid = actionUUID();
  // The local shared_ptr keeps the chaparone alive while the action's set-up uses the raw pointer.
  auto chaparone = resourceChaparone();
  performOnArchiveCommand(connection, [&](CommandMessaging& command, ArchiveCommandSettings& settings) {
    command.setActionUUID(uuid);
    command.setCustomDescription(action_->customDescription());
    action_->setupCommand(command, settings, chaparone.get());
    command.setMonitorAutoconnect(true);
  });
}

// Without a connection there is nothing to cancel. A failure to deliver the message is logged and
// not raised, so callers cannot tell whether it arrived.
void RunningAction::cancelCommand(int32_t source) {
  auto current = connection();
  if (!current) return;
  try {
    current->performOnCommand([source](CommandMessaging& command) { command.cancelFrom(source); });
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogDebug, nullptr, "could not cancel action %s", actionUUID().c_str());
    Logr::log(kLogDetails, line, e);
  }
}

// ---- Listener events ----

void RunningAction::commandProgressDidUpdate(const PlistDictionary& update) {
  // An update without this key, or with a value that is not a string, leaves the last known
  // container in place.
  if (const auto* working = update.count("working.stk") ? update.at("working.stk").string() : nullptr)
    workingContainerPath_ = *working;
  // Archive and stack can be mounted by the same update, so both keys are looked at and the sink
  // may be called twice.
  for (const char* key : {"mounted.rep", "mounted.stk"}) {
    const auto found = update.find(key);
    if (found != update.end() && found->second.string() && automountedPathSink_)
      automountedPathSink_(*found->second.string());
  }
  CommandManager::commandProgressDidUpdate(update);
}

void RunningAction::commandDidStopWithException(const std::optional<KLException>& exception) {
  // A failure in the base class is caught here so that the stop notification below still goes out.
  try {
    CommandManager::commandDidStopWithException(exception);
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogDebug, nullptr, "problem stopping command; action %s", actionUUID().c_str());
    Logr::log(kLogDetails, line, e);
  }
  // The end may be heard twice (the command's own, then the loss of its link).
  if (stopPosted_) return;
  // The flag is set before posting, so an observer that brings about the end again while being
  // notified causes no second post.
  stopPosted_ = true;
  NotificationCenter::defaultCenter().post(kCommandStoppedNotification, static_cast<const void*>(this));
}

void RunningAction::wasRemovedFromService(const std::shared_ptr<CommandListenerService>& service) {
  CommandManager::wasRemovedFromService(service);
  // Removal counts as a lost command only between start and stop. A restored start time also
  // counts as started.
  if ((hasStarted() || restoredStartTime_) && !hasStopped())
    commandDidStopWithException(KLException(KLException::IPC, "lost connection with command"));
}

// ---- Snapshots ----

std::optional<PlistDictionary> RunningAction::snapshot() const {
  auto current = connection();
  const std::optional<std::string> port = current ? current->connectionName() : std::nullopt;
  // A run that has stopped, or whose connection has no name to be found by, cannot be reconnected
  // and so gives no snapshot.
  if (hasStopped() || !port) return std::nullopt;
  // The restored start wins, so the original start survives any number of scheduler restarts.
  std::optional<PlistDate> start = restoredStartTime_ ? restoredStartTime_ : startTime();
  // A start of 0 stands for a command that has not started, and reconnect reads it that way.
  PlistDictionary snapshot{{kPortKey, *port},
                           {kStartKey, start ? referenceIntervalOfDate(*start) : 0.0},
                           {kActionKey, actionUUID()},
                           {kScheduledKey, referenceIntervalOfDate(scheduledTime_)},
                           {kOnceKey, runOnce_}};
  if (heldReason_) snapshot[kReasonKey] = *heldReason_;
  return snapshot;
}

RunningAction::Ref RunningAction::makeFromSnapshot(ActionItem::Ref action, const PlistDictionary& snapshot,
                                                   const Reconnector& reconnect) {
  // The identifier is copied first because the action is moved into the new run further down,
  // while the log lines after that still need it.
  const std::string uuid = action && action->uuid() ? *action->uuid() : std::string();
  const std::optional<std::string> named = snapshotText(snapshot, kActionKey);
  const std::optional<PlistDate> scheduled = snapshotDate(snapshot, kScheduledKey);
  // An entry filed under another action (or of a wrong shape) is not this action's run.
  if (!action || named != uuid || !scheduled || !snapshotText(snapshot, kPortKey)) {
    LogLine line = Logr::logFormat(kLogDebug, nullptr, "snapshot entry of a wrong type ignored; action %s",
                                   uuid.c_str());
    Logr::log(kLogDetails, line, "snapshot", PlistValue(snapshot));
    return nullptr;
  }
  // A snapshot without the "once" key counts as an ordinary run.
  auto made = std::make_shared<RunningAction>(std::move(action), *scheduled, snapshot.count(kOnceKey) &&
                                                                                 snapshot.at(kOnceKey).boolValue());
  // A failed reconnection is logged and becomes nullptr, so one stale entry raises nothing to the
  // caller.
  try {
    made->reconnect(snapshot, reconnect);
  } catch (const std::exception& e) {
    LogLine line = Logr::logFormat(kLogDebug, nullptr, "failed to reconnect action %s", uuid.c_str());
    Logr::log(kLogDetails, line, e);
    Logr::log(kLogDebug, line, "snapshot", PlistValue(snapshot));
    return nullptr;
  }
  return made;
}

void RunningAction::reconnect(const PlistDictionary& snapshot, const Reconnector& reconnect) {
  // The member is set directly because the command already has this state; setHeldReason would
  // compare and send. A snapshot without a reason also clears the initial "Waiting".
  heldReason_ = snapshotText(snapshot, kReasonKey);
  // This is dereferenced without a check because makeFromSnapshot has already refused entries
  // without a port.
  const std::string port = *snapshotText(snapshot, kPortKey);
  auto found = reconnect(port);
  if (!found) throw KLException(KLException::IPC, "command not found").setDetail(PlistValue(port), "port");
  bool running = false, finished = false, held = false;
  found->performOnCommand([&](CommandMessaging& command) {
    command.queryRunStateWithReply([&](bool r, bool f, bool h) {
      running = r;
      finished = f;
      held = h;
    });
  });
  // A finished command will report no further end, so the run is refused rather than left waiting.
  if (finished) throw KLException(KLException::Process, "action " + actionUUID() + " already finished");
  // The flag is cleared again only for a command that is running and not held; one that is held or
  // has not begun stays held for a resource.
  heldForResource_ = true;
  if (running) {
    // The start events are replayed so that the base class treats the command as started, though
    // it began under an earlier scheduler.
    commandWillStart();
    commandDidStart();
    const std::optional<PlistDate> start = snapshotDate(snapshot, kStartKey);
    if (start && referenceIntervalOfDate(*start) != 0) restoredStartTime_ = start;
    if (!held) heldForResource_ = false;
  }
  connectToCommand(found);
  // The conditions are tied to the run only now, when the command has been found, is unfinished
  // and is connected.
  attachToConditions();
  LogLine line = Logr::logFormat(kLogDebug, nullptr, "%s reconnected action %s running on port %s",
                                 "-[RunningAction initWithAction:snapshot:]", actionUUID().c_str(), port.c_str());
  Logr::log(kLogDebug, line, "snapshot", PlistValue(snapshot));
}

}  // namespace kavrell
