#include "ipc/PreferencingComponentProxy.h"

#include "ipc/CommandProtocolDeclarations.h"

namespace kavrell {

void PreferencingComponentProxy::queryComponentVersionWithReply(const std::function<void(std::string)>& reply) {
  remote_.ask("queryComponentVersionWithReply", reply);
}
void PreferencingComponentProxy::queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) {
  remote_.ask("queryBuildNumberWithReply", reply);
}
void PreferencingComponentProxy::didInstallComponent() { remote_.send("didInstallComponent"); }
void PreferencingComponentProxy::willUninstallComponent() { remote_.send("willUninstallComponent"); }
void PreferencingComponentProxy::queryComponentPreferenceForKey(const std::string& key,
                                                                const std::function<void(PlistValue)>& reply) {
  remote_.ask("queryComponentPreferenceForKey", reply, key);
}
void PreferencingComponentProxy::setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                                             const std::function<void(bool)>& reply) {
  remote_.ask("setComponentPreferenceValue", reply, value, key);
}
void PreferencingComponentProxy::queryListenerForCommandIdentifier(const std::string& commandIdentifier,
                                                                   const PlistDictionary& info,
                                                                   const ListenerReply& reply) {
  remote_.ask("queryListenerForCommandIdentifier", reply, commandIdentifier, info);
}

}  // namespace kavrell
