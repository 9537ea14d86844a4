/*
 * Turns the reports of one command into observed display values and asks the command for its name,
 * title and action identifier. Questions pass through askConnection, which notes a failed one in
 * unanswered_ and refuses later ones until a start or a report clears it. Reports enter at
 * commandProgressDidUpdate, which works out the item line, then the clock, and announces the two
 * flags last. A stop, a lost link and a removal from the listener service all end in
 * commandDidStopWithException, which leaves the closing texts to finishEnd on the main queue.
 */
#include "desktop/shell/model/ProgressManager.h"

#include <cmath>
#include <exception>

#include "desktop/shell/model/GenericIconBuffers.h"
#include "foundation/CommandNames.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "ipc/CommandMessaging.h"
#include "ipc/CommandOnXPCConnection.h"
#include "platform/Dispatch.h"

namespace kavrell {

namespace {

// The generic icon of an unknown item, which icon number 0 stands for.
constexpr int32_t kUnknownItemIcon = -251;

// Null means the key is missing, so a caller can tell that from a key holding the null marker. The
// pointer leads into update and is good only as long as update is unchanged.
const PlistValue* present(const PlistDictionary& update, const char* key) {
  auto found = update.find(key);
  return found == update.end() ? nullptr : &found->second;
}

// A value that is there and not the null marker.
const PlistValue* given(const PlistDictionary& update, const char* key) {
  const PlistValue* value = present(update, key);
  return value == nullptr || value->isNone() ? nullptr : value;
}

bool eventIsSet(const PlistDictionary& update, const char* key) {
  const PlistValue* value = given(update, key);
  return value != nullptr && value->boolValue();
}

// The side comes from the byte count: 64 bytes are 16 pixels, so side 4. Multiplying back rejects
// what is no square: 60 bytes are 15 pixels, which round to side 4, but 4 × 4 × 4 is 64.
std::optional<ProgressIcon> iconFromRGBA(const PlistData& data) {
  const auto side = int(std::lround(std::sqrt(double(data.size() / 4))));
  if (side <= 0 || size_t(side) * size_t(side) * 4 != data.size()) return std::nullopt;
  return ProgressIcon{side, std::vector<uint8_t>(data.begin(), data.end())};
}

std::optional<ProgressIcon> iconFromNumber(int64_t number) {
  if (number == 0) number = kUnknownItemIcon;
  auto buffer = GenericIconBufferForNumber(uint32_t(int32_t(number)));
  if (!buffer) return std::nullopt;
  try {
    IconData smallest = buffer->dataForSize(0);
    if (smallest) return iconFromRGBA(PlistData(smallest->begin(), smallest->end()));
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
  return std::nullopt;
}

}  // namespace

// ---- What the command says of itself ----

bool ProgressManager::askCommand(const char* failureMessage, const std::function<void(CommandMessaging&)>& block,
                                 bool evenUnanswered) {
  return askConnection(
      failureMessage, [&block](CommandTaskConnection& connection) { connection.performOnCommand(block); },
      evenUnanswered);
}

// The mark goes up before the block runs and comes down only when it returns, so a raise leaves it
// up, and a question put from within the block is refused. True says that the block returned, not
// that a reply came; callers look at their reply box for that.
bool ProgressManager::askConnection(const char* failureMessage,
                                    const std::function<void(CommandTaskConnection&)>& block, bool evenUnanswered) {
  auto current = connection();
  if (!current || (unanswered_ && !evenUnanswered)) return false;
  unanswered_ = true;
  try {
    block(*current);
    unanswered_ = false;
    return true;
  } catch (const KLException& e) {
    Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), failureMessage, &e);
  } catch (const std::exception& e) {
    KLException failure(KLException::IPC, e.what());
    Logr::logMessageWithExceptionDetails(kLogDebug, LogLine(), failureMessage, &failure);
  }
  return false;
}

// After the start only the cached identifier is given, even if it is empty; beginProgress is the
// one that asks regardless.
std::optional<std::string> ProgressManager::actionUUID() { return actionUUIDReturningCachedValue(hasStarted()); }

std::optional<std::string> ProgressManager::actionUUIDReturningCachedValue(bool cachedOnly) {
  if (cachedOnly || actionUUID_) return actionUUID_;
  // The reply lands in a shared box: a reply that comes after the call gave up finds it
  // still there.
  auto reply = std::make_shared<std::optional<std::string>>();
  if (askCommand("Action ID query failed", [reply](CommandMessaging& command) {
        command.queryActionUUIDWithReply([reply](std::optional<std::string> uuid) { *reply = std::move(uuid); });
      }))
    actionUUID_ = *reply;
  return actionUUID_;
}

// The default is returned but not cached, so a name that could not be had is asked for again at
// the next call. A reply "verify" is kept in its readable form, such as "Verify".
std::string ProgressManager::humanReadableCommandName() {
  if (!humanReadableCommandName_ || humanReadableCommandName_->empty()) {
    auto reply = std::make_shared<std::optional<std::string>>();
    if (askCommand("command name query failed", [reply](CommandMessaging& command) {
          command.queryNameWithReply([reply](std::string name) { *reply = std::move(name); });
        }) &&
        *reply && !(*reply)->empty())
      humanReadableCommandName_ = CommandNames::humanReadableNameForCommandName(**reply);
  }
  return humanReadableCommandName_ && !humanReadableCommandName_->empty() ? *humanReadableCommandName_ : kUnknownName;
}

std::string ProgressManager::displayTitle() {
  if (!displayTitle_ || displayTitle_->empty()) {
    auto reply = std::make_shared<std::optional<std::string>>();
    if (askCommand("command description query failed", [reply](CommandMessaging& command) {
          command.queryDisplayDescriptionWithReply([reply](std::string title) { *reply = std::move(title); });
        }) &&
        *reply)
      displayTitle_ = *reply;
  }
  return displayTitle_ && !displayTitle_->empty() ? *displayTitle_ : kUnknownTitle;
}

// ---- Steering ----

void ProgressManager::connectToCommand(std::shared_ptr<CommandTaskConnection> connection) {
  if (auto remote = std::dynamic_pointer_cast<CommandOnXPCConnection>(connection)) {
    // The handler holds the manager weakly, so the link does not keep it alive, and hops to the
    // main queue because the manager's state belongs to that thread.
    std::weak_ptr<CommandListener> weak = weak_from_this();
    // Called on a thread of the lost link.
    remote->connection()->setInvalidationHandler([weak] {
      DispatchQueue::main().async([weak] {
        if (auto self = std::dynamic_pointer_cast<ProgressManager>(weak.lock())) self->linkWasLost();
      });
    });
  }
  CommandManager::connectToCommand(std::move(connection));
}

// The question is put even when an earlier one went unanswered; otherwise askConnection would
// refuse it unasked and a command that still runs would be ended as lost.
void ProgressManager::linkWasLost() {
  if (hasStopped() || !connection()) return;
  // A link also goes when a call ran out; a command that answers is still there.
  if (askCommand(
          "Lost connection with command",
          [](CommandMessaging& command) { command.queryIsFinishedWithReply([](bool) {}); }, true))
    return;
  // The state is read again because an end may have come in during the question, and the command
  // must not end twice.
  if (!hasStopped()) endAsLostConnection();
}

void ProgressManager::runCommand() {
  beginProgress();
  CommandManager::runCommand();
}

// The first calls are made for their caches, which are emptied so that a new run asks afresh; the
// action identifier, once known, is kept. If the first question fails the others are refused, and
// the name and title fall back to their defaults.
void ProgressManager::beginProgress() {
  humanReadableCommandName_.reset();
  displayTitle_.reset();
  humanReadableCommandName();
  displayTitle();
  actionUUIDReturningCachedValue(false);
  beginProgressSent_ = true;
}

void ProgressManager::endProgress() {
  setPrimaryDescription(humanReadableCommandName() + " complete");
  setObserved(showingAlternateDescription_, false, kShowingAlternateDescriptionKey);
}

void ProgressManager::endProgressWithException(const KLException&) {
  setPrimaryDescription(humanReadableCommandName() + " stopped");
  setObserved(showingAlternateDescription_, false, kShowingAlternateDescriptionKey);
}

std::optional<ProgressAlertChoice> ProgressManager::chooseAlertForException(const KLException& exception) {
  std::shared_ptr<const AlertInfo> info = AlertInfoForCanceledCommand(&exception);
  if (!info) info = AlertInfoForAnyCommand(&exception);
  if (!info) return std::nullopt;
  const std::vector<uint32_t> codes = info->actionCodes();
  return ProgressAlertChoice{info, std::set<uint32_t>(codes.begin(), codes.end())};
}

// ---- Listener hooks ----

void ProgressManager::commandDidStart() {
  // This comes before beginProgress, whose questions would be refused while the mark is up.
  unanswered_ = false;
  setDisplayRunTime(readableRunTime(0));
  if (!beginProgressSent_) beginProgress();
  CommandManager::commandDidStart();
}

void ProgressManager::commandProgressDidUpdate(const PlistDictionary& update) {
  CommandManager::commandProgressDidUpdate(update);
  unanswered_ = false;
  // Both flags are worked out in local copies and announced once at the end, so observers don't
  // see the steps between: "alt" true with a null "item" goes straight to false.
  bool showing = showingAlternateDescription_;
  if (const PlistValue* alt = present(update, "alt")) showing = !alt->isNone() && alt->boolValue();
  if (const PlistValue* task = given(update, "task"); task && task->string()) {
    // A task that arrives during a pause waits in the saved text, so "Paused" stays on show. When
    // the same update also carries "time", updateClock then restores this newer text.
    if (commandPaused_) saveRunningDescription_ = *task->string();
    else if (primaryDescription_ != *task->string()) setPrimaryDescription(*task->string());
  }
  updateItemLine(update, showing);
  bool working = commandIsWorking_;
  updateClock(update, showing, working);
  setObserved(showingAlternateDescription_, showing, kShowingAlternateDescriptionKey);
  setObserved(commandIsWorking_, working, kCommandIsWorkingKey);
  if (eventIsSet(update, "name.change")) forgetDisplayTitle();
}

// The order of the keys counts: a null "item" also clears a "verb" from the same update, while an
// "icon" sent with it is applied afterwards and stays.
void ProgressManager::updateItemLine(const PlistDictionary& update, bool& showing) {
  if (const PlistValue* verb = given(update, "verb"); verb && verb->string())
    setObserved(altDescriptionVerb_, std::optional<std::string>(*verb->string()), kAltDescriptionVerbKey);
  if (const PlistValue* item = present(update, "item")) {
    if (item->isNone()) {
      setObserved(altDescriptionVerb_, std::optional<std::string>(), kAltDescriptionVerbKey);
      setObserved(altDescriptionName_, std::optional<std::string>(), kAltDescriptionNameKey);
      dropIcon();
      showing = false;
    } else if (item->string()) {
      setObserved(altDescriptionName_, std::optional<std::string>(*item->string()), kAltDescriptionNameKey);
    }
  }
  if (const PlistValue* icon = given(update, "icon"); icon && !(*icon == altIcon_)) {
    willChangeValueForKey(kAltDescriptionIconKey);
    altIcon_ = *icon;
    altIconImage_.reset();
    didChangeValueForKey(kAltDescriptionIconKey);
  }
}

// "run" is taken after "wait" and wins when both are set. "paws" wins over "time", and its seconds
// left are stored negated: 90 becomes -90, shown as "-01:30".
void ProgressManager::updateClock(const PlistDictionary& update, bool& showing, bool& working) {
  if (eventIsSet(update, "wait")) {
    setDisplayRunTime("waiting");
    working = false;
  }
  if (eventIsSet(update, "run")) {
    setDisplayRunTime(readableRunTime(0));
    working = true;
  }
  if (const PlistValue* paws = given(update, "paws")) {
    const int64_t left = -paws->intValue();
    if (left != runTime_) {
      runTime_ = left;
      setDisplayRunTime(readableRunTime(left));
    }
    // Only the first "paws" saves the description; a later one would save "Paused" itself.
    if (!commandPaused_) {
      commandPaused_ = true;
      saveRunningDescription_ = primaryDescription_;
      setPrimaryDescription("Paused");
    }
    // This overrides a null "item" in the same update, as the item line was settled earlier.
    // Resuming does not turn the flag off again.
    showing = true;
    working = false;
  } else if (const PlistValue* time = given(update, "time")) {
    const int64_t seconds = time->intValue();
    if (seconds != runTime_) {
      runTime_ = seconds;
      setDisplayRunTime(readableRunTime(seconds));
    }
    working = true;
    if (commandPaused_) {
      commandPaused_ = false;
      setPrimaryDescription(saveRunningDescription_);
      saveRunningDescription_.reset();
    }
  }
}

void ProgressManager::dropIcon() {
  // Without an icon there is nothing to announce.
  if (altIcon_.isNone() && !altIconImage_) return;
  willChangeValueForKey(kAltDescriptionIconKey);
  altIcon_ = PlistValue();
  altIconImage_.reset();
  didChangeValueForKey(kAltDescriptionIconKey);
}

// The working flag drops at once, while the texts wait for the main queue. The block holds a weak
// reference, so a manager released before its turn gets no closing texts.
void ProgressManager::commandDidStopWithException(const std::optional<KLException>& exception) {
  CommandManager::commandDidStopWithException(exception);
  setObserved(commandIsWorking_, false, kCommandIsWorkingKey);
  std::weak_ptr<CommandListener> weak = weak_from_this();
  DispatchQueue::main().async([weak, exception] {
    auto self = std::dynamic_pointer_cast<ProgressManager>(weak.lock());
    if (self) self->finishEnd(exception);
  });
}

void ProgressManager::finishEnd(const std::optional<KLException>& exception) {
  setDisplayRunTime("complete");
  if (!exception) {
    endProgress();
    return;
  }
  // A soft failure keeps "complete" as its run time, yet its description still says "stopped".
  if (!exception->isSoft()) setDisplayRunTime("stopped");
  endProgressWithException(*exception);
}

void ProgressManager::wasRemovedFromService(const std::shared_ptr<CommandListenerService>& service) {
  CommandManager::wasRemovedFromService(service);
  if (!hasStarted() || hasStopped()) return;
  endAsLostConnection();
}

void ProgressManager::endAsLostConnection() {
  KLException lost(KLException::IPC, "lost connection with command");
  lost.setExplanation("disconnect");
  commandDidStopWithException(lost);
}

// ---- Observable values ----

std::optional<ProgressIcon> ProgressManager::altDescriptionIcon() const {
  // The image is decoded at the first read and kept until the icon changes. One that cannot be
  // decoded is tried again at each read.
  if (!altIconImage_ && !altIcon_.isNone()) {
    if (const PlistData* data = altIcon_.data()) altIconImage_ = iconFromRGBA(*data);
    else altIconImage_ = iconFromNumber(altIcon_.intValue());
  }
  return altIconImage_;
}

void ProgressManager::setPrimaryDescription(std::optional<std::string> text) {
  setObserved(primaryDescription_, std::move(text), kPrimaryDescriptionKey);
}

void ProgressManager::setDisplayRunTime(std::string text) {
  setObserved(displayRunTime_, std::move(text), kDisplayRunTimeKey);
}

std::string ProgressManager::readableRunTime(int64_t seconds) { return stringWithReadableDuration(seconds); }

// An equal value is not announced. T is deduced from both field and value, so a caller must pass
// the field's exact type, which is why the optionals are spelled out.
template <class T>
void ProgressManager::setObserved(T& field, T value, const char* key) {
  if (field == value) return;
  willChangeValueForKey(key);
  field = std::move(value);
  didChangeValueForKey(key);
}

}  // namespace kavrell
