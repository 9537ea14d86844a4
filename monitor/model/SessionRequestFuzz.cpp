// Fuzz target: the three session requests an engine command posts to the monitor
// (bookmark resolution, keychain password, script run), as the switchboard hands them
// over: a property-list dictionary from any process. The input is that dictionary as a
// property list; each reader must answer a request or none, never crash or raise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/KLException.h"
#include "monitor/model/SessionRequest.h"
#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  PlistValue value;
  try {
    value = propertyListFromData(PlistData(data, data + size));
  } catch (const KLException&) {
    return 0;  // not a property list: the switchboard would not have delivered it
  }
  const PlistDictionary* userInfo = value.dictionary();
  if (!userInfo) return 0;
  if (auto request = session_request::bookmarkResolution(*userInfo)) {
    if (request->bookmarkData.size() > session_request::kMaxBookmarkSize) std::abort();
  }
  if (auto request = session_request::keychainPassword(*userInfo)) {
    if (request->account.empty()) std::abort();
  }
  if (auto request = session_request::commandScript(*userInfo)) {
    if (!session_request::processOfCommandIdentifier(request->commandID)) std::abort();
    if (request->scriptPath && request->scriptPath->front() != '/') std::abort();
  }
  return 0;
}
