/*
 * Forwards each call to the peer's object with ask, under the name that bindPreferencingComponent
 * binds on the serving side.
 */
#include "ipc/PreferencingComponentProxy.h"

#include "ipc/CommandProtocolDeclarations.h"

namespace kavrell {

void PreferencingComponentProxy::queryComponentPreferenceForKey(const std::string& key,
                                                                const std::function<void(PlistValue)>& reply) {
  remote_.ask("queryComponentPreferenceForKey", reply, key);
}
// The value goes before the key, in the order of the parameters; reply is no argument of the
// message, so ask takes it apart from them, ahead of both.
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
