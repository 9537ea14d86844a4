// A private dbus-daemon for tests that talk to a system service through a stand-in:
// it listens on an abstract socket (no file permissions to pass for another uid) and
// admits everyone. Tests skip where the daemon program is missing. StandInBusService is
// the connection such a stand-in serves on, with a thread of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

class PrivateBus {
 public:
  static constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
  static bool available() { return ::access(kDaemon, X_OK) == 0; }

  explicit PrivateBus(const TemporaryFolder& folder) {
    std::string config = folder.at("bus.conf");
    writeFile(config, "<busconfig><type>custom</type><listen>unix:abstract=kavrell-test-bus-" +
                          std::to_string(getpid()) + "-" + std::to_string(++instances()) +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                          "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                          "</policy></busconfig>");
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 2);  // its notes on limits it may not raise here
      ::execl(kDaemon, kDaemon, ("--config-file=" + config).c_str(), "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  // Two buses of one test process need two socket names.
  static int& instances() {
    static int count = 0;
    return count;
  }

  pid_t pid_ = -1;
  std::string address_;
};

// Owns a name on the bus and serves the objects that addObjects registers, on its own
// thread until destroyed. Make it the last member of its owner, so that it stops
// serving before the state its handlers use goes. eachTurn, when given, runs on that
// thread before each round of messages: a stand-in emits the signals its test queued
// there, since a bus connection belongs to one thread.
class StandInBusService {
 public:
  StandInBusService(const std::string& address, const std::string& name,
                    const std::function<int(sd_bus*)>& addObjects, std::function<void(sd_bus*)> eachTurn = {})
      : eachTurn_(std::move(eachTurn)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ready_ = sd_bus_start(bus_) >= 0 && addObjects(bus_) >= 0 && sd_bus_request_name(bus_, name.c_str(), 0) >= 0;
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  ~StandInBusService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  StandInBusService(const StandInBusService&) = delete;
  StandInBusService& operator=(const StandInBusService&) = delete;

  bool ready() const { return ready_; }
  // For handlers, which run on the serving thread.
  sd_bus* bus() const { return bus_; }

 private:
  void serve() {
    while (!stop_) {
      if (eachTurn_) eachTurn_(bus_);
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 20'000);
    }
  }

  std::function<void(sd_bus*)> eachTurn_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kavrell::testing
