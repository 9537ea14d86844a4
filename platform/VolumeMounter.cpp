/*
 * Mounts and unmounts block devices by calling the UDisks2 service over D-Bus. A device path is
 * reduced to its kernel name, which is escaped into the service's object path; one blocking call
 * then opens a connection, sends the request and turns the reply into a result holding either
 * success or a reason. The asynchronous forms run that same call on a global queue and deliver the
 * result on the caller's queue.
 */
#include "platform/VolumeMounter.h"

#include <systemd/sd-bus.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kavrell {

namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An empty address selects the system bus. Otherwise the address and the bus-client mode, which
// makes sd-bus perform the Hello handshake, must be set before the start. The handle is owned
// before each error check, so early returns release it.
int connect(const std::string& address, Bus& bus) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    int r = sd_bus_open_system(&raw);
    bus.reset(raw);
    return r;
  }
  int r = sd_bus_new(&raw);
  bus.reset(raw);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0) return r;
  return sd_bus_start(raw);
}

// The request's message: without asking, no interactive authorisation, so polkit
// answers at once; asking, polkit may have the desktop's agent ask the user.
int newRequest(sd_bus* bus, const std::string& object, const char* method, VolumeMounter::Asking asking,
               Message& message) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, VolumeMounter::kService, object.c_str(),
                                         VolumeMounter::kFilesystemInterface, method);
  message.reset(raw);
  if (r < 0) return r;
  if (asking == VolumeMounter::Asking::MayAskUser) {
    sd_bus_message_set_allow_interactive_authorization(raw, 1);
    return sd_bus_message_append(raw, "a{sv}", 0);
  }
  sd_bus_message_set_allow_interactive_authorization(raw, 0);
  // One dictionary entry: its key, then a variant of type "b" holding 1. The count must match the
  // entries that follow, hence the bare 0 above for an empty dictionary.
  return sd_bus_message_append(raw, "a{sv}", 1, "auth.no_user_interaction", "b", 1);
}

// Prefers the text of a D-Bus error; a failure without one carries a negative errno, so -ENOENT
// gives "Mount: No such file or directory".
std::string reasonFor(const char* method, int r, const sd_bus_error& error) {
  std::string reason = std::string(method) + ": ";
  if (error.message) return reason + error.message;
  return reason + std::strerror(-r);
}

}  // namespace

// Links are followed first, so a /dev/disk/by-label link to /dev/sdb1 gives "sdb1". A path that
// cannot be resolved keeps its own last component, and "/" gives an empty name, which call
// refuses.
std::string VolumeMounter::kernelName(const std::string& device) {
  std::string path = device;
  if (!device.empty() && device[0] == '/') {
    char resolved[PATH_MAX];
    if (::realpath(device.c_str(), resolved)) path = resolved;
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string VolumeMounter::objectPathForDevice(const std::string& kernelName) {
  std::string path = "/org/freedesktop/UDisks2/block_devices/";
  // Bytes other than ASCII letters, digits and underscore become an underscore and two hex digits:
  // "dm-0" ends as "dm_2d0". The unsigned type keeps bytes above 0x7f at two digits, which the
  // four-byte buffer needs.
  for (unsigned char c : kernelName) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      path += char(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "_%02x", c);
      path += escaped;
    }
  }
  return path;
}

VolumeMountResult VolumeMounter::mount(const std::string& device, Asking asking) const {
  return call(device, true, asking);
}

VolumeMountResult VolumeMounter::unmount(const std::string& device) const { return call(device, false, Asking::Never); }

VolumeMountResult VolumeMounter::call(const std::string& device, bool mounting, Asking asking) const {
  const char* method = mounting ? "Mount" : "Unmount";
  VolumeMountResult result;
  std::string name = kernelName(device);
  if (name.empty()) {
    result.failure = std::string(method) + ": no device named";
    return result;
  }
  // Declared before the messages so that the connection is released after them.
  Bus bus;
  Message request;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // From here a negative r skips each later step and ends in the failure branch.
  int r = connect(busAddress_, bus);
  if (r >= 0) r = newRequest(bus.get(), objectPathForDevice(name), method, asking, request);
  const uint64_t timeout = asking == Asking::MayAskUser ? kAskingCallTimeoutMicroseconds : kCallTimeoutMicroseconds;
  if (r >= 0) r = sd_bus_call(bus.get(), request.get(), timeout, &error, &reply);
  Message answer(reply);
  const char* mountPath = nullptr;
  // Only a Mount reply carries a path. The pointer refers to memory inside the reply, so it is
  // copied into the result while answer still owns the message.
  if (r >= 0 && mounting) r = sd_bus_message_read(reply, "s", &mountPath);
  if (r >= 0) {
    result.succeeded = true;
    if (mountPath) result.mountPath = mountPath;
  } else {
    result.failure = reasonFor(method, r, error);
  }
  sd_bus_error_free(&error);
  return result;
}

void VolumeMounter::mountThen(const std::string& device, DispatchQueue queue, Completion done, Asking asking) const {
  // The task holds copies of the mounter and device, so neither has to outlive this call. The
  // blocking request stays off the caller's queue, where only done runs.
  DispatchQueue::global().async([mounter = *this, device, queue, done = std::move(done), asking] {
    VolumeMountResult result = mounter.mount(device, asking);
    queue.async([done, result] { done(result); });
  });
}

void VolumeMounter::unmountThen(const std::string& device, DispatchQueue queue, Completion done) const {
  DispatchQueue::global().async([mounter = *this, device, queue, done = std::move(done)] {
    VolumeMountResult result = mounter.unmount(device);
    queue.async([done, result] { done(result); });
  });
}

}  // namespace kavrell
