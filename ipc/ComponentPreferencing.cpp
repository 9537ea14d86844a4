/*
 * Declares the two preference messages, built once and never destroyed; a value crosses as a
 * property list in both directions, a key as text.
 */
#include "ipc/ComponentPreferencing.h"

namespace kavrell {

using namespace argument_classes;

const ProtocolDeclaration& componentPreferencingProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "KLComponentPreferencing", {},
      {{"queryComponentPreferenceForKey", {text()}, {{propertyList()}}},
       {"setComponentPreferenceValue", {propertyList(), text()}, {{number()}}}});
  return protocol;
}

}  // namespace kavrell
