// VarnixHoisting: what the hoist serves. Callers (a member's tool or client) ask it to
// launch an engine as root for them; the engines it launched hand back their command's
// endpoint through the coupling (KLHelperCoupling). The declaration, the export of a
// server and the proxy that reaches the hoist, for both sides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/ProtocolBinding.h"
#include "ipc/SocketEndpoint.h"

namespace kavrell {

class VarnixHoisting : public virtual KLComponentServing, public virtual KLHelperCoupling {
 public:
  // The reply: the engine's identifier and its command's endpoint; both none when the
  // launch was refused or failed, the endpoint alone none when the coupling failed.
  using LaunchReply = std::function<void(std::optional<std::string>, std::shared_ptr<ComponentEndpoint>)>;
  // path: the engine the caller has in mind (only logged: the hoist starts its own copy).
  virtual void launchPrivilegedHelper(const std::string& path, const std::string& commandName, const PlistArray& flags,
                                      const LaunchReply& reply) = 0;
  virtual void createBootApplicationSupportPathForUser() = 0;
  // Samples each process into the report at the path of the same index; YES when every
  // report was written within the wait.
  virtual void asyncSample(const PlistArray& processes, const PlistArray& reports,
                           const std::function<void(bool)>& reply) = 0;
};

const ProtocolDeclaration& hoistingProtocol();
ExportedObject exportHoisting(std::shared_ptr<VarnixHoisting> hoist);

class HoistingProxy {
 public:
  explicit HoistingProxy(RemoteProxy remote) : remote_(std::move(remote)) {}
  void launchPrivilegedHelper(const std::string& path, const std::string& commandName, const PlistArray& flags,
                              const VarnixHoisting::LaunchReply& reply);
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply);
  void asyncSample(const PlistArray& processes, const PlistArray& reports, const std::function<void(bool)>& reply);

 private:
  RemoteProxy remote_;
};

}  // namespace kavrell
