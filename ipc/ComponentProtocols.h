// The protocols by which the programs of the system serve each other, declared once for
// every program that serves or calls them. Every method returns nothing; a method that
// answers takes a reply callback as its last argument, called once (for a component in
// this process, on the calling thread).
//
// Every protocol served to callers that reach it through a connection includes
// KLComponentMessaging, whose barrier proves the link. Components the client installs
// also answer KLComponentInstalling with their version text and build number.
//
// The command protocols (CommandMessaging and the protocols of each command) belong to
// the command framework's side: see ipc/CommandMessaging.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class CommandListener;

// The build number every component answers.
inline constexpr uint32_t kComponentBuildNumber = 198407;
// The version texts of the components.
inline constexpr const char* kHelperComponentVersion = "Helper-3.0.7.7";
inline constexpr const char* kSchedulerComponentVersion = "Scheduler-3.0.7.7";
inline constexpr const char* kMonitorComponentVersion = "Monitor-3.0.7.7";
inline constexpr const char* kHoistComponentVersion = "Hoisting-3.0.7.7";
inline constexpr const char* kSwitchboardComponentVersion = "Switchboard-3.0.7.7";

// An endpoint a program serves on and hands to another (opaque to everyone but the
// connection layer that makes and reaches it).
class ComponentEndpoint {
 public:
  virtual ~ComponentEndpoint() = default;
};

class KLComponentMessaging {
 public:
  virtual ~KLComponentMessaging() = default;
  // Answers at once, without side effects.
  virtual void barrierWithCompletion(const std::function<void()>& completion) = 0;
};

class KLComponentInstalling {
 public:
  virtual ~KLComponentInstalling() = default;
  virtual void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) = 0;
  virtual void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) = 0;
  virtual void didInstallComponent() = 0;
  virtual void willUninstallComponent() = 0;
};

class KLComponentServing : public virtual KLComponentMessaging, public virtual KLComponentInstalling {};

// Served by the hoist to the engines it starts: an engine hands back the endpoint of its
// command so the hoist can pass it to whoever asked for the launch.
class KLHelperCoupling {
 public:
  virtual ~KLHelperCoupling() = default;
  virtual void connectWithEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint,
                                   const std::string& commandIdentifier, const std::function<void()>& reply) = 0;
};

// Served by every listener service: a running command asks for the listener of its
// identifier. The reply carries the listener (none when the service has none for the
// command) and the roles it plays. CommandListener (ipc/CommandListener.h) is the
// listener's side of the exchange.
class CommandListenerServiceProvider {
 public:
  virtual ~CommandListenerServiceProvider() = default;
  using ListenerReply = std::function<void(std::shared_ptr<CommandListener>, uint32_t roles)>;
  virtual void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                                 const ListenerReply& reply) = 0;
};

// The command-line tool, as the commands it starts see it (published as
// "com.kavrell.tool.%u"). It adds no methods of its own.
class VarnixTooling : public virtual KLComponentMessaging, public virtual CommandListenerServiceProvider {};

}  // namespace kavrell
