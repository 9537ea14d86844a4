// LoginManagerBus: a connection to the bus the login manager answers on, and its names.
// Every caller of the login manager opens its connection here, so that tests reach a
// stand-in on a private bus by its address exactly as the real one is reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

namespace kavrell {

inline constexpr const char* kLoginManagerService = "org.freedesktop.login1";
inline constexpr const char* kLoginManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kLoginManagerInterface = "org.freedesktop.login1.Manager";

// How long a call may wait for the login manager: a bus that would start it on demand
// must not hold up whoever asked.
inline constexpr uint64_t kLoginManagerCallTimeoutMicroseconds = 5'000'000;

struct LoginManagerBusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using LoginManagerBusRef = std::unique_ptr<sd_bus, LoginManagerBusUnref>;

// Opens the system bus (empty address) or the bus at `address`, with the call time
// limit set; answers a negative errno value on failure.
int openLoginManagerBus(const std::string& address, LoginManagerBusRef& bus);

}  // namespace kavrell
