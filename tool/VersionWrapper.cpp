#include "tool/VersionWrapper.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandInHelper.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/ComponentConnections.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/HoistProtocolDeclarations.h"
#include "ipc/SwitchboardProtocolDeclarations.h"
#include "tool/ToolMessages.h"

namespace kavrell {

namespace {

constexpr std::chrono::seconds kComponentAnswerLimit{3};

// A component as far as it could be reached: its link (none: unavailable) and whether
// its protocol tells a version at all.
struct ReachedComponent {
  std::string name;
  std::shared_ptr<KLConnection> connection;  // kept, with its owner, while the link is asked
  std::shared_ptr<void> owner;
  std::shared_ptr<MessageConnection> link;
  bool tellsVersion = false;
};

// What a component answered; filled on its link's queue.
struct ComponentAnswer {
  std::mutex mutex;
  std::condition_variable replied;
  bool done = false;
  uint32_t build = VersionWrapper::kUnknownBuild;
  std::string version = "(not provided)";
};

ReachedComponent reach(const std::string& name, std::shared_ptr<KLConnection> connection,
                       const ProtocolDeclaration& protocol) {
  ReachedComponent component{name, connection, nullptr, nullptr, false};
  if (!connection) return component;
  if (std::optional<RemoteProxy> proxy = connection->serviceProxy()) component.link = proxy->connection();
  component.tellsVersion = protocol.method("queryComponentVersionWithReply") != nullptr;
  return component;
}

// An engine for the command "verify", only asked, never run. Engines are reached through
// the switchboard: without one none is started.
ReachedComponent reachEngine() {
  if (!KLConnection::sharedSwitchboardConnection()) return {"helper", nullptr, nullptr, nullptr, false};
  try {
    std::shared_ptr<CommandInHelper> helper = CommandInHelper::connectionWithCommandName("verify", {});
    ReachedComponent engine = reach("helper", helper->connection(), commandMessagingProtocol());
    engine.owner = helper;
    return engine;
  } catch (const KLException& e) {
    Logr::log(kLogDebug, e);
    return {"helper", nullptr, nullptr, nullptr, false};
  }
}

std::vector<ReachedComponent> reachComponents() {
  std::vector<ReachedComponent> components;
  components.push_back(reachEngine());
  components.push_back(reach("privilege elevation",
                             std::make_shared<KLServiceConnection>("com.kavrell.hoist", std::nullopt, hoistingProtocol()),
                             hoistingProtocol()));
  components.push_back(reach("switchboard", KLConnection::sharedSwitchboardConnection(), switchboardingPrivateProtocol()));
  components.push_back(reach("scheduler", schedulerConnection(), componentServingProtocol()));
  components.push_back(reach("monitor", monitorConnection(), componentServingProtocol()));
  return components;
}

// Asks for the version and the build, then a barrier; waits for the barrier at most the
// limit and keeps what had come by then.
std::string askVersion(const ReachedComponent& component) {
  if (!component.link) return VersionWrapper::versionLine(component.name, VersionWrapper::kUnknownBuild, "(unavailable)");
  auto answer = std::make_shared<ComponentAnswer>();
  KLComponentServingProxy proxy(component.link);
  if (component.tellsVersion) {
    proxy.queryComponentVersionWithReply([answer](std::string version) {
      std::lock_guard lock(answer->mutex);
      answer->version = version;
    });
    proxy.queryBuildNumberWithReply([answer](uint32_t build) {
      std::lock_guard lock(answer->mutex);
      answer->build = build;
    });
  }
  proxy.barrierWithCompletion([answer] {
    std::lock_guard lock(answer->mutex);
    answer->done = true;
    answer->replied.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->replied.wait_for(lock, kComponentAnswerLimit, [&] { return answer->done; });
  return VersionWrapper::versionLine(component.name, answer->build, answer->version);
}

}  // namespace

std::string VersionWrapper::versionLine(const std::string& name, uint32_t build, const std::string& version) {
  const std::string padding(name.size() < 22 ? 22 - name.size() : 0, ' ');
  return padding + name + ": " + stringWithReadableBuildVersion(build) + ", " + version + "\n";
}

void VersionWrapper::doIt() {
  std::fputs(versionLine("kavrell tool", kComponentBuildNumber, kToolProcessName).c_str(), stdout);
  std::fflush(stdout);
  if (::geteuid() == 0) return;
  for (const ReachedComponent& component : reachComponents()) {
    std::fputs(askVersion(component).c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace kavrell
