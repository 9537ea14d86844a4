// Fuzz target: the decoders of the install command's parameters, the outside input a
// root engine reads from a client. The input is a property list (binary or XML) holding
// one coded component, or an array: the "power" value. Anything that does not read is
// refused with a "Security" or "IPC" KLException ("Data" before that, when the property
// list itself does not read), never a crash; what decodes codes again to a form that
// decodes to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/KLException.h"
#include "ipc/ActionPowerRequest.h"
#include "ipc/InstallComponentCoding.h"
#include "platform/PropertyList.h"

namespace {

using namespace kavrell;

constexpr uid_t kMember = 501;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void checkPowerRequests(const PlistValue& coded) {
  std::vector<ActionPowerRequest> requests;
  try {
    requests = decodePowerRequests(coded);
  } catch (const KLException& e) {
    if (e.name() != KLException::IPC) fault("a power refusal of another kind than IPC");
    return;
  }
  for (const auto& request : requests) {
    if (!request.IOPMType()) fault("a power request for no event was kept");
  }
  if (!(decodePowerRequests(PlistValue(encodePowerRequests(requests))) == requests)) fault("power coding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlistValue coded;
  try {
    coded = propertyListFromData(PlistData(data, data + size));
  } catch (const PlistError&) {
    return 0;
  } catch (const KLException& e) {
    // With the foundation linked, a property list that does not read raises "Data".
    if (e.name() != "Data") fault("a property list refused with another kind than Data");
    return 0;
  }
  if (coded.isArray()) {
    checkPowerRequests(coded);
    return 0;
  }
  const InstallComponentDecoding rules{kMember};
  InstallComponentRef component;
  try {
    component = decodeInstallComponent(coded, rules);
  } catch (const KLException& e) {
    std::string name = e.name();
    if (name != "Security" && name != KLException::IPC) fault("a refusal of another kind than Security or IPC");
    return 0;
  }
  if (!component) fault("decoding answered no component");
  PlistDictionary again = encodeInstallComponent(*component);
  InstallComponentRef second;
  try {
    second = decodeInstallComponent(PlistValue(again), rules);
  } catch (const KLException&) {
    fault("a decoded component coded again was refused");
  }
  if (!(PlistValue(encodeInstallComponent(*second)) == PlistValue(again))) fault("coding is not stable");
  return 0;
}
