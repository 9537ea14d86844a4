/*
 * Delivers a command's start, reports and end to a listener object in the same process by running
 * its hooks on one dispatch queue. sendCommandStarting waits for the prepare hook, then queues the
 * started hook; reports and the end are queued without waiting. Their blocks hold the connection
 * itself, so sending them needs a connection owned by a shared_ptr. Hooks run through
 * callListener, which logs a standard exception instead of letting it leave the block.
 */
#include "ipc/ListenerDirectConnection.h"

#include <cstdio>
#include <cxxabi.h>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "foundation/Logr.h"

namespace kavrell {

namespace {

// The listener's class name without its namespace.
std::string classNameOf(const CommandListener& listener) {
  const char* mangled = typeid(listener).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // The mangled name stands in when demangling fails. The string is copied before free releases
  // the buffer that __cxa_demangle allocated.
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  // For a::b::C the last :: is at index 4, so six characters go and C is left.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// A listener's failure must not stop the deliveries that follow it, nor the end notice's
// completion (which lets the monitor drop the connection).
void callListener(const char* what, const std::function<void()>& message) {
  try {
    message();
  } catch (const std::exception& e) {
    Logr::logFormat(kLogDebug, LogLine(), "%s listener message failed: %s", what, e.what());
  }
}

// The archived exception; a detail that cannot be archived leaves the name and reason.
PlistData archivedException(const KLException& exception) {
  try {
    return dataForException(exception);
  } catch (const std::exception&) {
    return dataForException(KLException(exception.name(), exception.reason()));
  }
}

}  // namespace

std::string ListenerDirectConnection::identifierForListener(const CommandListener& listener) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&listener));
  return classNameOf(listener) + "." + address;
}

// listener must not be null: the base is initialised first and reads *listener, before the move
// below empties it. The roles are read once, here.
ListenerDirectConnection::ListenerDirectConnection(std::shared_ptr<CommandListener> listener,
                                                   const std::string& commandIdentifier,
                                                   DispatchQueue deliveryQueue)
    : ListenerConnection(identifierForListener(*listener), commandIdentifier),
      listener_(std::move(listener)),
      queue_(deliveryQueue ? std::move(deliveryQueue) : DispatchQueue::main()) {
  setListenerRoles(listener_->roles());
}

void ListenerDirectConnection::executeOnQueue(const DispatchBlock& block) {
  // A sync onto the serial queue the caller is already running on would wait for itself for ever,
  // so the block runs directly.
  if (queue_.isCurrent()) {
    block();
  } else {
    queue_.sync(block);
  }
}

void ListenerDirectConnection::sendCommandStarting() {
  auto listener = listener_;
  executeOnQueue([listener] { callListener("commandPrepare", [&] { listener->commandPrepare(); }); });
  queue_.async([listener] { callListener("commandStarted", [&] { listener->commandStarted(); }); });
}

void ListenerDirectConnection::sendCommandStoppedWithException(const std::optional<KLException>& exception,
                                                               Completion completion) {
  std::optional<PlistData> data;
  // The caller's exception may be gone when the block runs, so it is turned into data now.
  if (exception) data = archivedException(*exception);
  auto self = std::static_pointer_cast<ListenerDirectConnection>(shared_from_this());
  queue_.async([self, data = std::move(data), completion = std::move(completion)] {
    callListener("commandStoppedWithExceptionData", [&] {
      self->listener_->commandStoppedWithExceptionData(data);
      self->confirmEnd();
    });
    if (completion) completion();
  });
}

void ListenerDirectConnection::deliverUpdate() {
  auto self = std::static_pointer_cast<ListenerDirectConnection>(shared_from_this());
  queue_.async([self] {
    // Takes reports until none waits, so those merged while the hook ran go out from this same
    // block.
    while (auto update = self->updateToDeliver()) {
      callListener("progressUpdate", [&] { self->listener_->progressUpdate(*update); });
    }
  });
}

}  // namespace kavrell
