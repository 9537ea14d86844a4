// What the scheduler's and the monitor's protocols share, on both sides: the barrier, the
// component's version and build, its preferences and its listener service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ipc/ComponentPreferencing.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/ProtocolBinding.h"

namespace kavrell {

class PreferencingComponentProxy : public KLComponentServingProxy,
                                   public virtual KLComponentPreferencing,
                                   public virtual CommandListenerServiceProvider {
 public:
  explicit PreferencingComponentProxy(RemoteProxy remote) : KLComponentServingProxy(std::move(remote)) {}
  void queryComponentPreferenceForKey(const std::string& key, const std::function<void(PlistValue)>& reply) override;
  void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                   const std::function<void(bool)>& reply) override;
  void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override;
};

// Binds the shared methods of a server of I (which serves all of them).
template <typename I>
void bindPreferencingComponent(ProtocolDispatcher<I>& d) {
  d.on("barrierWithCompletion", &KLComponentMessaging::barrierWithCompletion)
      .on("queryComponentVersionWithReply", &KLComponentInstalling::queryComponentVersionWithReply)
      .on("queryBuildNumberWithReply", &KLComponentInstalling::queryBuildNumberWithReply)
      .on("didInstallComponent", &KLComponentInstalling::didInstallComponent)
      .on("willUninstallComponent", &KLComponentInstalling::willUninstallComponent)
      .on("queryComponentPreferenceForKey", &KLComponentPreferencing::queryComponentPreferenceForKey)
      .on("setComponentPreferenceValue", &KLComponentPreferencing::setComponentPreferenceValue)
      .on("queryListenerForCommandIdentifier", &CommandListenerServiceProvider::queryListenerForCommandIdentifier);
}

}  // namespace kavrell
