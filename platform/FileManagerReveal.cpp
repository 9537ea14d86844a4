/*
 * Turns paths into file URIs and sends them in one D-Bus call, falling back to a program that
 * opens a folder. The URIs are all built before the bus is opened, so an empty path raises before
 * anything is sent. Any failure on the bus, from connecting to an error reply, counts as no answer
 * and leads to the fallback, which gets only the first item's folder. Each call opens and closes
 * its own connection, so calls share nothing but the constant options.
 */
#include "platform/FileManagerReveal.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/ChildProcess.h"

namespace kavrell {

namespace {

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusRef = std::unique_ptr<sd_bus, BusUnref>;

// Answers a started bus, or null when any step fails. A given address needs the steps spelled out,
// including the bus-client mark that makes sd-bus register with the daemon.
BusRef openBus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&raw);
  } else if ((r = sd_bus_new(&raw)) >= 0 && (r = sd_bus_set_address(raw, address.c_str())) >= 0 &&
             (r = sd_bus_set_bus_client(raw, 1)) >= 0) {
    r = sd_bus_start(raw);
  }
  // Owned before r is looked at, so a bus that was created but failed to start is released too.
  BusRef bus(raw);
  if (r < 0) return nullptr;
  if (sd_bus_set_method_call_timeout(raw, FileManagerReveal::kCallTimeoutMicroseconds) < 0) return nullptr;
  return bus;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

std::string absolute(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("an item to reveal has an empty path");
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

FileManagerReveal::FileManagerReveal(Options options) : options_(std::move(options)) {}

std::string FileManagerReveal::fileURI(const std::string& absolutePath) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolutePath) {
    if (unreserved(c)) {
      uri += char(c);
    } else {
      uri += '%';
      // High half first, then low: a space is 0x20 and gives %20, byte 0xC3 gives %C3. The
      // unsigned char keeps both indexes within 0 to 15.
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

std::string FileManagerReveal::parentFolder(const std::string& path) {
  std::filesystem::path item(absolute(path));
  // The path /a/b/ keeps its slash through normalisation and has no file name, so this step gives
  // /a/b and the next gives /a.
  if (!item.has_filename()) item = item.parent_path();  // a trailing slash
  const std::filesystem::path parent = item.parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

bool FileManagerReveal::revealItems(const std::vector<std::string>& paths) const {
  if (paths.empty()) throw std::invalid_argument("no item to reveal");
  std::vector<std::string> uris;
  for (const std::string& path : paths) uris.push_back(fileURI(absolute(path)));
  if (showItemsOverBus(uris)) return true;
  return openFolder(parentFolder(paths.front()));
}

bool FileManagerReveal::showItemsOverBus(const std::vector<std::string>& uris) const {
  BusRef bus = openBus(options_.busAddress);
  if (!bus) return false;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &call, kService, kObjectPath, kInterface, "ShowItems");
  std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(call, sd_bus_message_unref);
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
  for (const std::string& uri : uris) {
    if (r >= 0) r = sd_bus_message_append_basic(call, 's', uri.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  // No start-up notification identifier: the file manager raises its own window.
  if (r >= 0) r = sd_bus_message_append(call, "s", "");
  if (r < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The timeout 0 selects the one openBus set on the bus. An error reply also comes back as a
  // negative r, which sends revealItems on to the folder.
  r = sd_bus_call(bus.get(), call, 0, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r >= 0;
}

bool FileManagerReveal::openFolder(const std::string& folder) const {
  const std::string opener = options_.opener.empty() ? ChildProcess::findStandardProgram("xdg-open").value_or("") : options_.opener;
  if (opener.empty()) return false;
  ChildLaunch launch;
  launch.program = opener;
  launch.arguments = {folder};
  launch.environment = ChildProcess::currentEnvironment();
  try {
    // The thread shares ownership, so the child object lives until wait returns, however early
    // this function ends.
    auto child = std::make_shared<ChildProcess>(launch);
    // The opener may outlive this call (a file manager it started): reaped aside.
    std::thread([child] { child->wait(); }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kavrell
