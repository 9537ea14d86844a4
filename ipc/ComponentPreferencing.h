// KLComponentPreferencing: a component (the scheduler, the monitor) lets the client read
// the preferences of its own domain and edit those it allows. Its declaration as it
// crosses a connection is included by the protocols of those components.
#pragma once

#include <functional>
#include <string>

#include "ipc/ProtocolDeclaration.h"
#include "platform/PlistValue.h"

namespace kavrell {

class KLComponentPreferencing {
 public:
  virtual ~KLComponentPreferencing() = default;
  // The reply: the value, or none when the domain has none under the key.
  virtual void queryComponentPreferenceForKey(const std::string& key,
                                              const std::function<void(PlistValue)>& reply) = 0;
  // The reply: NO when the component does not let this key be set.
  virtual void setComponentPreferenceValue(const PlistValue& value, const std::string& key,
                                           const std::function<void(bool)>& reply) = 0;
};

const ProtocolDeclaration& componentPreferencingProtocol();

}  // namespace kavrell
