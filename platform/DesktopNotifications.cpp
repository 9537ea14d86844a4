/*
 * Sends desktop notices over the session bus from one worker thread that owns the connection.
 * Callers put requests in a locked queue and wake the worker through an eventfd; it sends them,
 * processes bus traffic and sleeps in poll until there is more to do. Replies and signals arrive
 * as sd-bus callbacks on that same thread, so the connection, the pending calls and the delivered
 * ids need no lock. Results go back to the caller through the settings' queue, guarded by a shared
 * alive flag.
 */
#include "platform/DesktopNotifications.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kavrell {

namespace {

// The service may be started on demand; a hung one must not keep requests forever.
constexpr uint64_t kCallTimeoutMicroseconds = 10'000'000;

// The sd-bus calls return failures as negative errno values, hence the sign change.
std::string errorText(int r) { return std::strerror(-r); }

uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
}

// Keys and labels go into one flat string array in turn, so two actions make four strings. After a
// failure r stays negative and the remaining appends are skipped.
int appendActions(sd_bus_message* message, const DesktopNotice& notice) {
  int r = sd_bus_message_open_container(message, 'a', "s");
  for (const auto& [key, label] : notice.actions) {
    if (r >= 0) r = sd_bus_message_append(message, "s", key.c_str());
    if (r >= 0) r = sd_bus_message_append(message, "s", label.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(message);
}

int appendHints(sd_bus_message* message, const DesktopNotice& notice) {
  int r = sd_bus_message_open_container(message, 'a', "{sv}");
  for (const auto& [name, value] : notice.hints)
    if (r >= 0) r = sd_bus_message_append(message, "{sv}", name.c_str(), "s", value.c_str());
  return r < 0 ? r : sd_bus_message_close_container(message);
}

}  // namespace

DesktopNotifications::DesktopNotifications(Settings settings)
    : settings_(std::move(settings)), wakeSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wakeSignal_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

// The flag falls first, so callbacks that have not yet checked it do nothing, including the
// answers the worker queues while it disconnects. The join then ensures that the worker no longer
// uses the members.
DesktopNotifications::~DesktopNotifications() {
  *alive_ = false;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void DesktopNotifications::notify(DesktopNotice notice, Delivered delivered) {
  {
    std::lock_guard guard(lock_);
    requests_.push_back({std::move(notice), std::move(delivered), 0});
  }
  wake();
}

void DesktopNotifications::close(uint32_t id) {
  {
    std::lock_guard guard(lock_);
    requests_.push_back({{}, {}, id});
  }
  wake();
}

void DesktopNotifications::wake() {
  uint64_t one = 1;
  // The eventfd adds up its writes, so several wakes may end in a single wake-up; that is enough,
  // because the worker takes the whole queue at once.
  while (::write(wakeSignal_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DesktopNotifications::run() {
  pthread_setname_np(pthread_self(), "Notifications");
  std::string ignored;
  // A failure here is ignored because send() tries to connect again for the next notice.
  connect(ignored);  // early, so that actions of the notices are heard from the start
  for (;;) {
    std::deque<Request> requests;
    {
      std::lock_guard guard(lock_);
      // Requests still queued at this point are dropped without an answer.
      if (stopping_) break;
      // Takes the whole queue under the lock and sends after releasing it, so callers of notify()
      // do not wait for the bus.
      requests.swap(requests_);
    }
    for (Request& request : requests) send(request);
    // Runs until there is nothing left to process, since messages that sd-bus has already read
    // into memory would not make the descriptor readable again. The reply and signal callbacks run
    // inside this call.
    while (bus_ && sd_bus_process(bus_, nullptr) > 0) {
    }
    // Dropping a dead connection answers its pending calls and lets the next notice open a new
    // one.
    if (bus_ && !sd_bus_is_open(bus_)) disconnect();
    waitForWork();
  }
  disconnect();
}

void DesktopNotifications::waitForWork() {
  pollfd fds[2] = {{wakeSignal_.get(), POLLIN, 0}, {-1, 0, 0}};
  int timeout = -1;
  if (bus_) {
    fds[1].fd = sd_bus_get_fd(bus_);
    fds[1].events = short(sd_bus_get_events(bus_));
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
      uint64_t now = monotonicMicroseconds();
      // The deadline is an absolute time on the monotonic clock, while poll wants milliseconds
      // from now. Rounding up turns 1500 microseconds into 2 ms; rounding down would wake the loop
      // before the deadline and make it spin.
      timeout = until <= now ? 0 : int((until - now + 999) / 1000);
    }
  }
  if (::poll(fds, bus_ ? 2 : 1, timeout) > 0 && fds[0].revents) {
    uint64_t count;
    // Reading resets the counter, without which poll would return at once from then on. It happens
    // before run() takes the queue, so a request added later raises a new wake.
    while (::read(wakeSignal_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
}

bool DesktopNotifications::connect(std::string& error) {
  if (bus_) return true;
  sd_bus* bus = nullptr;
  int r = 0;
  if (settings_.address.empty()) {
    r = sd_bus_open_user(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0 && (r = sd_bus_set_address(bus, settings_.address.c_str())) >= 0 &&
             (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
    r = sd_bus_start(bus);
  }
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
  // The daemon delivers only signals of the name's owner; nobody else can pose as it.
  if (r >= 0)
    r = sd_bus_match_signal(bus, nullptr, kNotificationsService, kNotificationsPath, kNotificationsInterface,
                            "ActionInvoked", actionInvokedSignal, this);
  if (r >= 0)
    r = sd_bus_match_signal(bus, nullptr, kNotificationsService, kNotificationsPath, kNotificationsInterface,
                            "NotificationClosed", closedSignal, this);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    error = "no session bus: " + errorText(r);
    return false;
  }
  // Stored once the timeout and both signal matches are in place, so a non-null bus_ means that
  // actions and closings are being heard.
  bus_ = bus;
  return true;
}

void DesktopNotifications::disconnect() {
  if (!bus_) return;
  // The connection goes before the pending entries, because its outstanding calls hold pointers to
  // them.
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  // Ids from the lost connection are forgotten: closing them does nothing, and later signals about
  // them are ignored.
  delivered_.clear();
  for (auto& [key, pending] : pendingCalls_) answer(pending.delivered, 0, "the session bus went away");
  pendingCalls_.clear();
}

void DesktopNotifications::send(Request& request) {
  if (request.closeId != 0) {
    // An id that is not in delivered_ was never handed out on this connection or has already been
    // closed, so there is nothing to send.
    if (!bus_ || delivered_.count(request.closeId) == 0) return;
    sd_bus_call_method_async(bus_, nullptr, kNotificationsService, kNotificationsPath, kNotificationsInterface,
                             "CloseNotification", nullptr, nullptr, "u", request.closeId);
    return;
  }
  std::string error;
  if (!connect(error)) return answer(request.delivered, 0, error);
  sendNotify(request);
}

void DesktopNotifications::sendNotify(Request& request) {
  const DesktopNotice& notice = request.notice;
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &message, kNotificationsService, kNotificationsPath,
                                         kNotificationsInterface, "Notify");
  // The 0 asks for a new notice instead of replacing an earlier one.
  if (r >= 0) r = sd_bus_message_append(message, "susss", notice.appName.c_str(), uint32_t(0), "",
                                        notice.summary.c_str(), notice.body.c_str());
  if (r >= 0) r = appendActions(message, notice);
  if (r >= 0) r = appendHints(message, notice);
  if (r >= 0) r = sd_bus_message_append(message, "i", notice.expireTimeout);
  const uint64_t key = ++lastCall_;
  // The entry's address is handed to sd-bus as user data, so the container must keep it in place
  // while other entries come and go. It is made even when building the message has failed, so the
  // branch at the end answers both kinds of failure.
  PendingCall& pending = pendingCalls_[key];
  pending = {this, key, std::move(request.delivered)};
  // A floating slot: it goes with the bus, whose end answers what is still pending.
  if (r >= 0) r = sd_bus_call_async(bus_, nullptr, message, notifyReplied, &pending, 0);
  // A queued call holds its own reference to the message, so this one is released in either case.
  sd_bus_message_unref(message);
  if (r < 0) {
    answer(pending.delivered, 0, "the notice could not be sent: " + errorText(r));
    pendingCalls_.erase(key);
  }
}

// Runs once for a call that was sent, also when it times out after 10 seconds, which sd-bus
// reports as an error reply.
int DesktopNotifications::notifyReplied(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<PendingCall*>(userdata);
  DesktopNotifications& self = *pending->owner;
  uint32_t id = 0;
  std::string error;
  if (const sd_bus_error* failure = sd_bus_message_get_error(reply)) {
    error = std::string("the notification service refused the notice: ") + (failure->message ? failure->message : failure->name);
  } else if (int r = sd_bus_message_read(reply, "u", &id); r < 0 || id == 0) {
    error = "the notification service gave no id";
    id = 0;
  }
  // Recorded before the answer is queued, so the caller can close the notice as soon as it learns
  // the id.
  if (id != 0) self.delivered_.insert(id);
  self.answer(pending->delivered, id, error);
  // Comes last, because pending points into the entry that is erased here.
  self.pendingCalls_.erase(pending->key);
  return 0;
}

int DesktopNotifications::actionInvokedSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& self = *static_cast<DesktopNotifications*>(userdata);
  uint32_t id = 0;
  const char* action = nullptr;
  // The service also signals about notices of other programs; ids that were not delivered here are
  // skipped.
  if (sd_bus_message_read(message, "us", &id, &action) < 0 || self.delivered_.count(id) == 0) return 0;
  // The action text is copied because the pointer belongs to the message, which may be gone when
  // the queue runs the handler.
  if (self.settings_.actionInvoked)
    self.settings_.queue.async([handler = self.settings_.actionInvoked, alive = self.alive_, id, text = std::string(action)] {
      if (*alive) handler(id, text);
    });
  return 0;
}

int DesktopNotifications::closedSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& self = *static_cast<DesktopNotifications*>(userdata);
  uint32_t id = 0, reason = 0;
  // Erasing doubles as the check: a foreign id or a repeated signal removes nothing and ends here.
  // The reason is read but not passed on.
  if (sd_bus_message_read(message, "uu", &id, &reason) < 0 || self.delivered_.erase(id) == 0) return 0;
  if (self.settings_.closed)
    self.settings_.queue.async([handler = self.settings_.closed, alive = self.alive_, id] {
      if (*alive) handler(id);
    });
  return 0;
}

void DesktopNotifications::answer(const Delivered& delivered, uint32_t id, const std::string& error) {
  if (!delivered) return;
  // The callback and the text are captured by value, as the pending entry they come from is erased
  // soon after. The flag is tested when the queue runs the block, not when it is added.
  settings_.queue.async([delivered, alive = alive_, id, error] {
    if (*alive) delivered(id, error);
  });
}

}  // namespace kavrell
