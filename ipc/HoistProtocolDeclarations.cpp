/*
 * Ties the VarnixHoisting messages to their wire names on both sides of a connection. The
 * declaration lists what may be sent, exportHoisting maps each name to a member function of the
 * server, and HoistingProxy sends by the same names. A name or argument order changed in one of
 * the three places has to change in the others too.
 */
#include "ipc/HoistProtocolDeclarations.h"

#include "ipc/CommandProtocolDeclarations.h"

namespace kavrell {

using namespace argument_classes;

const ProtocolDeclaration& hoistingProtocol() {
  // Allocated once and not deleted, so references to the declaration stay valid while other
  // statics are destroyed at exit.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "VarnixHoisting", {&componentServingProtocol(), &helperCouplingProtocol()},
      {{"launchPrivilegedHelper", {text(), text(), array()}, {{text(), {MessageEndpoint::kClassName}}}},
       {"createBootApplicationSupportPathForUser", {}, std::nullopt},
       {"asyncSample", {array(), array()}, {{number()}}}});
  return protocol;
}

ExportedObject exportHoisting(std::shared_ptr<VarnixHoisting> hoist) {
  // Built on the first call and shared by later exports; only the hoist object differs from call
  // to call.
  static const ProtocolDispatcher<VarnixHoisting> dispatcher = [] {
    ProtocolDispatcher<VarnixHoisting> d(hoistingProtocol());
    // The handlers of the two parent protocols are registered here as well, since the declaration
    // includes both.
    d.on("barrierWithCompletion", &KLComponentMessaging::barrierWithCompletion)
        .on("queryComponentVersionWithReply", &KLComponentInstalling::queryComponentVersionWithReply)
        .on("queryBuildNumberWithReply", &KLComponentInstalling::queryBuildNumberWithReply)
        .on("didInstallComponent", &KLComponentInstalling::didInstallComponent)
        .on("willUninstallComponent", &KLComponentInstalling::willUninstallComponent)
        .on("connectWithEndpoint", &KLHelperCoupling::connectWithEndpoint)
        .on("launchPrivilegedHelper", &VarnixHoisting::launchPrivilegedHelper)
        .on("createBootApplicationSupportPathForUser", &VarnixHoisting::createBootApplicationSupportPathForUser)
        .on("asyncSample", &VarnixHoisting::asyncSample);
    return d;
  }();
  return dispatcher.exported(std::move(hoist));
}

void HoistingProxy::launchPrivilegedHelper(const std::string& path, const std::string& commandName,
                                           const PlistArray& flags, const VarnixHoisting::LaunchReply& reply) {
  // The reply handler comes first in ask(); the message arguments follow in declared order: text,
  // text, array.
  remote_.ask("launchPrivilegedHelper", reply, path, commandName, flags);
}

void HoistingProxy::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  remote_.ask("queryComponentVersionWithReply", reply);
}

void HoistingProxy::asyncSample(const PlistArray& processes, const PlistArray& reports,
                                const std::function<void(bool)>& reply) {
  remote_.ask("asyncSample", reply, processes, reports);
}

}  // namespace kavrell
