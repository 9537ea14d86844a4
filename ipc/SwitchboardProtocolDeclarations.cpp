/*
 * Three protocol tables list, for each message, the classes its arguments may have and, where it
 * is answered, those of the reply. They build on one another: the private protocol names the
 * public one as its parent, which in turn names the component serving protocol.
 */
#include "ipc/SwitchboardProtocolDeclarations.h"

#include "ipc/ComponentProtocolDeclarations.h"

namespace kavrell {

using namespace argument_classes;

namespace {
ArgumentClasses endpoint() { return {MessageEndpoint::kClassName}; }
}  // namespace

const ProtocolDeclaration& switchboardingProtocol() {
  // Built on the first call and never deleted, so the reference stays valid even while other
  // statics are destroyed at exit. Calling the parent's function here ensures that the parent
  // exists first.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "VarnixSwitchboarding", {&componentServingProtocol()},
      {{"publishEndpoint", {endpoint(), text()}, std::nullopt},
       {"redactEndpointForIdentifier", {text()}, std::nullopt},
       {"queryEndpointForIdentifier", {text()}, std::vector<ArgumentClasses>{endpoint()}},
       {"postNotificationName", {text(), text(), dictionary()}, std::nullopt}});
  return protocol;
}

const ProtocolDeclaration& switchboardingPrivateProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration("VarnixSwitchboarding_private", {&switchboardingProtocol()},
                                            {{"setUser", {number()}, std::nullopt},
                                             {"addProxyObserver", {text(), text(), text()}, std::nullopt},
                                             {"removeObserver", {text()}, std::nullopt},
                                             {"removeAllObservers", {}, std::nullopt}});
  return protocol;
}

const ProtocolDeclaration& switchboardSubscribingProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "SwitchboardSubscribing", {},
      {{"forwardToObserver", {text(), text(), text(), dictionary()}, std::nullopt}});
  return protocol;
}

}  // namespace kavrell
