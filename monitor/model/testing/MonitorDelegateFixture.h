// A monitor application delegate over a private listener service and preferences in a
// temporary folder, whose commands are stand-ins in this process and whose notices and
// history refreshes are recorded. A stand-in scheduler answers the next action
// (kNextActionTitle at nextActionTime). The test's thread is the main thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CommandNames.h"
#include "ipc/CommandInNewThread.h"
#include "ipc/CommandListenerService.h"
#include "ipc/KLConnection.h"
#include "ipc/testing/ServiceFolders.h"
#include "ipc/testing/StandInCommand.h"
#include "ipc/testing/StandInScheduler.h"
#include "monitor/model/MonitorApplicationDelegate.h"
#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

// Tests derive from this class and read its counters and records directly. Member initialisers run
// before the constructor's body, so the folder, the scheduler and the listener service exist when
// the body wires them together. The services' lambdas capture this, so the fixture must outlive
// any call made through them.
class MonitorDelegateFixture : protected ServiceFolders {
 protected:
  static constexpr const char* kNextActionTitle = "Nightly";
  struct Notice {
    int32_t kind;
    std::string title;
    std::string details;
    std::optional<std::string> identifier;
    PlistDictionary info;
  };

  MonitorDelegateFixture() {
    // The lookup is shared by the whole process, so the destructor clears it again. A name other
    // than these two gives none.
    CommandNames::setHumanReadableNameLookup([](const std::string& name) -> std::optional<std::string> {
      if (name == "capture") return "Capture";
      if (name == "verify") return "Verify";
      return std::nullopt;
    });
    MonitorApplicationDelegate::Services services;
    services.notifyUser = [this](int32_t kind, const std::string& title, const std::string& details,
                                 const std::optional<std::string>& identifier, const PlistDictionary& info) {
      notices.push_back({kind, title, details, identifier, info});
    };
    services.updateHistory = [this] { ++historyRefreshes; };
    services.historyRefreshDelaySeconds = 0;
    services.orderMonitorWindowFront = [this] { ++windowFrontRequests; };
    services.connectToCommand = [this](const std::string&, const std::string& identifier)
        -> std::shared_ptr<CommandTaskConnection> {
      ++connections;
      if (refuseConnections) throw KLException(KLException::IPC, "no endpoint published");
      return CommandInNewThread::make(command(identifier));
    };
    // Set before the delegate exists, so a question asked as early as its launch finds this
    // answer.
    scheduler->nextScheduledAction = {{"title", PlistValue(kNextActionTitle)}, {"time", PlistValue(nextActionTime)}};
    // The service admits the effective user of this process, which is the user that connects just
    // below.
    schedulerVendor = std::make_unique<KLConnectionServiceSingleton>(
        KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()), exportScheduling(scheduler));
    schedulerConnection = std::make_shared<KLEndpointConnection>(schedulerVendor->endpoint(), schedulingProtocol());
    auto preferences = std::make_shared<WBUserPreferences>(
        std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")}));
    defaults = std::make_shared<MonitorDefaults>(preferences);
    application = std::make_shared<MonitorApplicationDelegate>(defaults, listeners, schedulerConnection, services);
    // Launching comes last, when the preferences, listeners, scheduler connection and services are
    // all in place.
    application->applicationDidFinishLaunching(nullptr);
  }
  ~MonitorDelegateFixture() {
    // Listeners go while the records they may write to still exist; members are destroyed only
    // after this body.
    listeners->removeAllListeners();
    CommandNames::setHumanReadableNameLookup(nullptr);
  }

  // The stand-in command of an identifier (made on first use).
  std::shared_ptr<StandInCommand> command(const std::string& identifier) {
    // Looking up a new identifier inserts a null pointer. Holding it by reference lets the next
    // line fill the map's own entry, so later calls return the same object.
    auto& held = commands[identifier];
    if (!held) held = std::make_shared<StandInCommand>(identifier);
    return held;
  }

  TemporaryFolder folder;
  // Whole seconds keep comparisons free of fractions: 10:00:00.7 today becomes 10:00:00 tomorrow.
  // The added day keeps the action in the future while a test runs.
  PlistDate nextActionTime =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24);
  std::shared_ptr<StandInScheduler> scheduler = std::make_shared<StandInScheduler>(PlistArray{});
  // Declared before the connection, so the fixture lets go of the connection first and of the
  // service it talks to afterwards.
  std::unique_ptr<KLConnectionServiceSingleton> schedulerVendor;
  std::shared_ptr<KLConnection> schedulerConnection;
  std::shared_ptr<CommandListenerService> listeners = CommandListenerService::make();
  std::shared_ptr<MonitorDefaults> defaults;
  std::shared_ptr<MonitorApplicationDelegate> application;
  std::map<std::string, std::shared_ptr<StandInCommand>> commands;
  std::vector<Notice> notices;
  int historyRefreshes = 0;
  int windowFrontRequests = 0;
  int connections = 0;
  // Read at each connection attempt, so a test can switch it in the middle of a run.
  bool refuseConnections = false;
};

}  // namespace kavrell::testing
