/*
 * Describes each component protocol as a table of method names with argument and reply classes,
 * then uses those names at both ends of a connection. The export functions bind them to the
 * methods of a local object, and the proxies pass them to a RemoteProxy. A name must therefore be
 * spelled alike in declaration, dispatcher and proxy, and since it is a string the compiler does
 * not check that.
 */
#include "ipc/ComponentProtocolDeclarations.h"

namespace kavrell {

using namespace argument_classes;

const ProtocolDeclaration& componentMessagingProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration("KLComponentMessaging", {}, {{"barrierWithCompletion", {}, {{}}}});
  return protocol;
}

const ProtocolDeclaration& componentInstallingProtocol() {
  // std::nullopt marks a message that has no reply at all, unlike the two queries, whose reply
  // carries one value.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration("KLComponentInstalling", {},
                                            {{"queryComponentVersionWithReply", {}, {{text()}}},
                                             {"queryBuildNumberWithReply", {}, {{number()}}},
                                             {"didInstallComponent", {}, std::nullopt},
                                             {"willUninstallComponent", {}, std::nullopt}});
  return protocol;
}

const ProtocolDeclaration& componentServingProtocol() {
  // Adds no method of its own; its five come from the two included protocols. A method added to
  // either also needs a binding in exportComponentServing to be served.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration("KLComponentServing",
                                            {&componentMessagingProtocol(), &componentInstallingProtocol()}, {});
  return protocol;
}

ExportedObject exportComponentServing(std::shared_ptr<KLComponentServing> object) {
  // Built once and shared by every exported object; only the call to exported ties it to one.
  static const ProtocolDispatcher<KLComponentServing> dispatcher = [] {
    ProtocolDispatcher<KLComponentServing> d(componentServingProtocol());
    // Each member pointer keeps the type of the base that declares it, because C++ does not
    // convert a pointer to a member of a virtual base into one of KLComponentServing.
    d.on("barrierWithCompletion", &KLComponentMessaging::barrierWithCompletion)
        .on("queryComponentVersionWithReply", &KLComponentInstalling::queryComponentVersionWithReply)
        .on("queryBuildNumberWithReply", &KLComponentInstalling::queryBuildNumberWithReply)
        .on("didInstallComponent", &KLComponentInstalling::didInstallComponent)
        .on("willUninstallComponent", &KLComponentInstalling::willUninstallComponent);
    return d;
  }();
  return dispatcher.exported(std::move(object));
}

ExportedObject exportComponentMessaging(std::shared_ptr<KLComponentMessaging> object) {
  static const ProtocolDispatcher<KLComponentMessaging> dispatcher = [] {
    ProtocolDispatcher<KLComponentMessaging> d(componentMessagingProtocol());
    d.on("barrierWithCompletion", &KLComponentMessaging::barrierWithCompletion);
    return d;
  }();
  return dispatcher.exported(std::move(object));
}

void KLComponentMessagingProxy::barrierWithCompletion(const std::function<void()>& completion) {
  remote_.ask("barrierWithCompletion", completion);
}

void KLComponentServingProxy::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  remote_.ask("queryComponentVersionWithReply", reply);
}

void KLComponentServingProxy::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  remote_.ask("queryBuildNumberWithReply", reply);
}

// send takes no callback, in step with the missing reply in the declaration, so the caller does
// not learn whether the component acted.
void KLComponentServingProxy::didInstallComponent() { remote_.send("didInstallComponent"); }
void KLComponentServingProxy::willUninstallComponent() { remote_.send("willUninstallComponent"); }

}  // namespace kavrell
