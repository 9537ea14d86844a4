/*
 * Runs one command object in a helper process: serves it, answers the launcher, then turns the
 * main queue until the command is over and its listeners are done with it. A repeating timer
 * drives the ending: each tick asks the command for its state and, when it may end, shuts the
 * vendor down and stops the loop after a delay. The command's end notification and SIGTERM do not
 * stop the loop themselves; they change the timer's pace or cancel the command. Queued callbacks
 * hold weak pointers, so one that comes late finds no helper and does nothing.
 */
#include "ipc/VarnixHelper.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/CommandMessaging.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/HelperCoupling.h"
#include "ipc/HelperHandshake.h"

namespace kavrell {

namespace {

// Guards commandExporter, sharedInstance and processLine.
std::mutex sharedMutex;
CommandExporter commandExporter;
std::shared_ptr<VarnixHelper> sharedInstance;
LogLine processLine;

// Its serve raises at once, so runHelperWithCommand leaves before the launcher is answered.
class UnavailableCommandVendor : public CommandVendor {
 public:
  void serve(const std::shared_ptr<CommandMessaging>&, const std::string&, const std::string& identifier) override {
    throw noSwitchboard(identifier);
  }
  void shutdown() override {}

  static KLException noSwitchboard(const std::string& identifier) {
    return KLException(KLException::IPC, "cannot publish the command: no switchboard answers")
        .setDetail(PlistValue(identifier), "Identifier");
  }
};

class PublishedCommandVendor : public CommandVendor {
 public:
  void serve(const std::shared_ptr<CommandMessaging>& command, const std::string&,
             const std::string& identifier) override {
    auto switchboard = KLSwitchboardConnection::shared();
    if (!switchboard) throw UnavailableCommandVendor::noSwitchboard(identifier);
    const uid_t user = Process::userID();
    CommandExporter exporter;
    {
      std::lock_guard guard(sharedMutex);
      // Copied under the lock and called outside it, so an exporter may itself use functions that
      // take sharedMutex.
      exporter = commandExporter;
    }
    vendor_ = std::make_unique<KLConnectionServiceSingleton>(
        KLConnectionVendor::anonymousAddress(user), 0600, PeerAdmission::user(user),
        exporter ? exporter(command) : exportCommandMessaging(command));
    // The service is made before its name is published, so whoever finds the name finds something
    // behind it.
    vendor_->publishWithName(identifier);
    // The launcher looks the name up as soon as it reads "OK".
    switchboard->barrier();
  }
  // May run more than once, since a later timer tick can call terminate again, and may run when
  // serve never made a vendor.
  void shutdown() override {
    if (auto switchboard = KLSwitchboardConnection::shared()) switchboard->removeAllObservers();
    if (vendor_) vendor_->shutdown();
  }
  std::shared_ptr<ComponentEndpoint> endpoint() const override { return vendor_ ? vendor_->endpoint() : nullptr; }

 private:
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
};

// Turns SIGTERM into a call on the main queue and ignores SIGHUP while it lives. The
// handler only writes a byte to a pipe; a thread of its own reads the pipe and queues
// the call, so nothing but write(2) runs in signal context.
class TermSignalForwarder {
 public:
  explicit TermSignalForwarder(std::function<void()> onTerm) : onTerm_(std::move(onTerm)) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw KLException::errnoWithName(KLException::Process, "pipe2");
    // Stored before the handler is installed, so a signal that arrives at once has a pipe to write
    // to. Its byte waits there until the reader thread starts.
    writeEnd().store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = &TermSignalForwarder::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, &previousHup_);
    reader_ = std::thread([this] { readSignals(); });
  }
  // The earlier signal actions come back first, then the write end is withdrawn, and 'Q' wakes the
  // reader from its blocking read. The pipe is closed only after the join because the reader uses
  // it until then.
  ~TermSignalForwarder() {
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGHUP, &previousHup_, nullptr);
    writeEnd().store(-1);
    char quit = 'Q';
    while (::write(fds_[1], &quit, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  TermSignalForwarder(const TermSignalForwarder&) = delete;
  TermSignalForwarder& operator=(const TermSignalForwarder&) = delete;

 private:
  // Static because a signal handler is given no object, which allows one forwarder at a time; -1
  // means there is none.
  static std::atomic<int>& writeEnd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void handle(int) {
    // write may change errno, which the interrupted code may be about to read.
    int saved = errno;
    int fd = writeEnd().load();
    char term = 'T';
    if (fd >= 0) (void)!::write(fd, &term, 1);
    errno = saved;
  }
  void readSignals() {
    for (;;) {
      char byte;
      ssize_t got = ::read(fds_[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      // A closed pipe or a read error ends the thread as 'Q' does. Each 'T' written before the 'Q'
      // is still read first and queued.
      if (got != 1 || byte == 'Q') return;
      DispatchQueue::main().async(onTerm_);
    }
  }

  std::function<void()> onTerm_;
  int fds_[2] = {-1, -1};
  struct sigaction previousTerm_ {};
  struct sigaction previousHup_ {};
  std::thread reader_;
};

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw KLException::errnoWithName(KLException::IO, "cannot answer the launcher");
    done += size_t(n);
  }
}

}  // namespace

std::unique_ptr<CommandVendor> makeUnavailableCommandVendor() { return std::make_unique<UnavailableCommandVendor>(); }
std::unique_ptr<CommandVendor> makePublishedCommandVendor() { return std::make_unique<PublishedCommandVendor>(); }

// Counts for later serve calls; an empty exporter brings back exportCommandMessaging.
void setCommandExporter(CommandExporter exporter) {
  std::lock_guard guard(sharedMutex);
  commandExporter = std::move(exporter);
}

VarnixHelper::VarnixHelper(CommandVendorFactory vendorFactory, VarnixHelperTimings timings, int replyDescriptor)
    : vendorFactory_(std::move(vendorFactory)), timings_(timings), replyDescriptor_(replyDescriptor) {}

VarnixHelper::~VarnixHelper() {
  cancelDeadmanTimer();
  if (terminateObserver_) NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

std::shared_ptr<VarnixHelper> VarnixHelper::sharedHelper() {
  std::lock_guard guard(sharedMutex);
  return sharedInstance;
}

void VarnixHelper::setSharedHelper(std::shared_ptr<VarnixHelper> helper) {
  std::lock_guard guard(sharedMutex);
  sharedInstance = std::move(helper);
}

void VarnixHelper::setProcessLogLine(LogLine line) {
  std::lock_guard guard(sharedMutex);
  processLine = std::move(line);
}

LogLine VarnixHelper::processLogLine() {
  std::lock_guard guard(sharedMutex);
  return processLine;
}

std::optional<DispatchTime> VarnixHelper::stopTime() const {
  std::lock_guard guard(mutex_);
  return stopTime_;
}

// The launcher is answered only once the command is served and any endpoint is coupled, so an
// exception on the way leaves the answer unwritten. The call then blocks in run until the helper
// ends.
void VarnixHelper::runHelperWithCommand(const std::string& commandName, const std::string& identifier) {
  command_ = CommandMessaging::commandForName(commandName);
  if (!command_)
    throw KLException(KLException::Bug, "unrecognized command name").setDetail(PlistValue(commandName), "Name");
  commandName_ = commandName;
  command_->setProcessIdentifier(identifier);
  commandVendor_ = vendorFactory_();
  commandVendor_->serve(command_, commandName, identifier);
  // A hoist that started this engine waits for the endpoint before the launch is over.
  if (auto endpoint = commandVendor_->endpoint()) coupleWithParentService(endpoint, identifier);
  writeAll(replyDescriptor_, kHelperReplyOK);
  run();
}

void VarnixHelper::run() {
  // The timer, the observer and the queue must not keep the helper alive. The helper has to be
  // owned by a shared_ptr: otherwise this pointer is empty and the callbacks do nothing.
  std::weak_ptr<VarnixHelper> weak = weak_from_this();
  auto onMain = [weak](void (VarnixHelper::*method)()) {
    return [weak, method] {
      if (auto self = weak.lock()) (self.get()->*method)();
    };
  };
  try {
    std::string identifier;
    // The reply has to run before the query returns, since identifier is used right below. The
    // other queries here count on the same.
    command_->queryProcessIdentifierWithReply([&](std::string id) { identifier = std::move(id); });
    LogLine line = processLogLine();
    Logr::log(kLogDebug, line, "command", PlistValue(commandName_));
    Logr::log(kLogDebug, line, "identifier", PlistValue(identifier));

    // The command posts its end with itself (its whole object) as the notification's object.
    const void* commandObject = dynamic_cast<const void*>(command_.get());
    terminateObserver_ = NotificationCenter::defaultCenter().addObserver(
        "CommandDidTerminate", commandObject, [weak](const Notification&) {
          if (auto self = weak.lock()) self->commandDidTerminate();
        });
    scheduleDeadmanTimer(timings_.checkPeriod, timings_.checkPeriod);
    // Lives until the end of the try block, so the earlier signal actions return when the loop is
    // left, by an exception too.
    TermSignalForwarder signals(onMain(&VarnixHelper::termSignalReceived));

    // loopActive_ tells other threads whether the main queue is being turned, while isRunning_
    // says whether to go on turning it. If the queue returns while isRunning_ is still true, it is
    // entered again.
    loopActive_.store(true);
    isRunning_.store(true);
    while (isRunning_.load()) runMainQueueUntilStopped();
    loopActive_.store(false);
  } catch (const std::exception& e) {
    LogLine line = Logr::debugMessage("command object run loop threw exception");
    Logr::log(kLogDebug, line, e);
    loopActive_.store(false);
  }
  // Reached after a normal end and after an exception, which is logged above and not passed on.
  cancelDeadmanTimer();
  if (terminateObserver_) NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
  terminateObserver_ = 0;
}

// The timer's tick. A running command is left alone, a finished one must also pass
// mayEndAfterCommand, and one that is neither running nor finished ends the helper at once.
void VarnixHelper::flatlineNotification() {
  bool running = false, finished = false, held = false;
  command_->queryRunStateWithReply([&](bool r, bool f, bool h) {
    running = r;
    finished = f;
    held = h;
  });
  if (running) return;
  const std::string className = commandName_;
  if (finished && !mayEndAfterCommand(className)) return;
  terminate();
}

// Decides whether a finished command may take the process with it. With a grace of 10 s and a
// listener still attached, 4 s after the end answers false and 11 s answers true. Without
// listeners the same grace limits the wait for an end not yet taken, and a SIGTERM cuts that wait
// short.
bool VarnixHelper::mayEndAfterCommand(const std::string& className) {
  bool hasListeners = false, endTaken = true;
  command_->queryHasListenersWithReply([&](bool has) { hasListeners = has; });
  command_->queryEndTakenWithReply([&](bool taken) { endTaken = taken; });
  auto ended = stopTime();
  // Without a recorded stop time the grace never counts as over.
  const bool graceOver = ended && DispatchClock::now() - *ended > timings_.listenerGrace;
  if (hasListeners) {
    if (!graceOver) {
      Logr::debugFormat("%s still has listeners", className.c_str());
      return false;
    }
    Logr::debugFormat("%s listeners probably dead, terminating process", className.c_str());
    return true;
  }
  // A listener that attaches late (or again, its first link lost) reads the end here:
  // an engine gone before then turns a command's success into a lost engine.
  if (!endTaken && !graceOver && !endReaderAbandoned_.load()) {
    Logr::debugFormat("%s waits for a listener to take its end", className.c_str());
    return false;
  }
  Logr::debugFormat("%s has no listeners, terminating process", className.c_str());
  return true;
}

// Does not stop the loop itself: the stop comes after stopDelay, which leaves the main queue
// turning in between. A repeated call shuts the vendor down again but does not start a second
// deadline.
void VarnixHelper::terminate() {
  setEndDeadline();
  if (commandVendor_) commandVendor_->shutdown();
  std::weak_ptr<VarnixHelper> weak = weak_from_this();
  DispatchQueue::main().after(timings_.stopDelay, [weak] {
    if (auto self = weak.lock()) self->fireTerminateMessage();
  });
  // Should the loop still be alive then, check again.
  scheduleDeadmanTimer(timings_.recheckDelay, deadmanPeriod_);
}

void VarnixHelper::setEndDeadline() {
  // Without a deadline the flag stays untouched; with one, the exchange lets only the first caller
  // start the thread.
  if (!timings_.endDeadline || endDeadlineSet_.exchange(true)) return;
  // The detached thread gets the duration itself, so it needs nothing from the helper, which may
  // be gone by then.
  const DispatchClock::duration deadline = *timings_.endDeadline;
  std::thread([deadline] {
    std::this_thread::sleep_for(deadline);
    // Said where it can be said; should the log itself be what holds the process, the
    // end comes a moment later all the same.
    std::thread([] { Logr::log(kLogFailure, "Process still running long after its command ended; ending it"); })
        .detach();
    // Gives the message two seconds. _exit then skips exit handlers and static destructors, which
    // could themselves hang.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::_exit(0);
  }).detach();
}

void VarnixHelper::commandDidTerminate() {
  {
    std::lock_guard guard(mutex_);
    // Taken before the hop to the main queue, so the listener grace counts from the notification
    // and not from when the main thread gets to it.
    stopTime_ = DispatchClock::now();
  }
  auto main = DispatchQueue::main();
  if (main.isCurrent()) {
    beginEndProcess();
    return;
  }
  // Wait for the main thread, but not past the end of the run loop (it would never
  // come round to it).
  DispatchSemaphore done;
  std::weak_ptr<VarnixHelper> weak = weak_from_this();
  main.async([weak, done] {
    if (auto self = weak.lock()) self->beginEndProcess();
    done.signal();
  });
  // Looks every 100 ms whether the loop is still there. If the wait is given up, the queued call
  // may still run, but beginEndProcess does nothing without an active loop.
  while (!done.waitFor(std::chrono::milliseconds(100)))
    if (!loopActive_.load()) break;
}

// Only changes the pace of the checks to endingPeriod; whether the process may end is still
// decided by the tick.
void VarnixHelper::beginEndProcess() {
  if (!loopActive_.load()) return;
  scheduleDeadmanTimer(timings_.endingPeriod, timings_.endingPeriod);
}

void VarnixHelper::termSignalReceived() {
  bool running = false;
  command_->queryIsRunningWithReply([&](bool r) { running = r; });
  // A running command is cancelled and left to finish; the timer goes on checking until it has.
  if (running) {
    command_->cancelFrom(4);
  } else {
    // Asked to end: nobody is waited for any more.
    endReaderAbandoned_.store(true);
    beginEndProcess();
  }
}

// Cancels the timer so that no further tick starts another termination, then leaves the stop to a
// later turn of the main queue.
void VarnixHelper::fireTerminateMessage() {
  if (!loopActive_.load()) return;
  cancelDeadmanTimer();
  std::weak_ptr<VarnixHelper> weak = weak_from_this();
  DispatchQueue::main().async([weak] {
    if (auto self = weak.lock()) self->handlePortMessage();
  });
}

void VarnixHelper::handlePortMessage() {
  // Cleared before the queue is stopped, or the loop in run would enter it again.
  isRunning_.store(false);
  stopMainQueue();
}

void VarnixHelper::scheduleDeadmanTimer(DispatchClock::duration firstDelay, DispatchClock::duration period) {
  // One timer at a time: the old one goes before the new one is made, even when terminate calls
  // this from the old timer's own tick.
  cancelDeadmanTimer();
  // Remembered so that terminate can set a new first delay and keep the current period.
  deadmanPeriod_ = period;
  std::weak_ptr<VarnixHelper> weak = weak_from_this();
  deadmanTimer_ = DispatchTimer::repeating(DispatchQueue::main(), firstDelay, period, [weak] {
    if (auto self = weak.lock()) self->flatlineNotification();
  });
}

void VarnixHelper::cancelDeadmanTimer() {
  if (deadmanTimer_) deadmanTimer_.cancel();
  // Left empty, so a second cancel, as from run and then the destructor, finds nothing to do.
  deadmanTimer_ = DispatchTimer();
}

}  // namespace kavrell
