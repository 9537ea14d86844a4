/*
 * Opens a bus connection, on the system bus or at a given address, and hands it to the caller's
 * reference.
 */
#include "platform/LoginManagerBus.h"

namespace kavrell {

namespace {

int openAt(const std::string& address, sd_bus*& raw) {
  int r = sd_bus_new(&raw);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return r;
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return r;
  return sd_bus_start(raw);
}

}  // namespace

int openLoginManagerBus(const std::string& address, LoginManagerBusRef& bus) {
  sd_bus* raw = nullptr;
  int r = address.empty() ? sd_bus_open_system(&raw) : openAt(address, raw);
  // Taken over before r is checked, so a connection whose set-up failed halfway is still released.
  bus.reset(raw);
  if (r >= 0) r = sd_bus_set_method_call_timeout(raw, kLoginManagerCallTimeoutMicroseconds);
  return r;
}

}  // namespace kavrell
