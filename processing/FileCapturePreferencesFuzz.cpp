// libFuzzer target: the bytes of a capture preferences attribute, as any program may
// have written them. Invariants: nothing crashes; preferences that were read write a
// dictionary that reads back to the same dictionary.
#include <cstdint>
#include <cstdlib>

#include "foundation/NullLogr.h"
#include "platform/PropertyList.h"
#include "processing/FileCapturePreferences.h"

using namespace kavrell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Logr::setSharedLogger(std::make_shared<NullLogr>());
    return true;
  }();
  (void)quiet;
  PlistData bytes(data, data + size);
  auto prefs = FileCapturePreferences::fromAttributeData(bytes, "/fuzz");
  if (!prefs) return 0;
  prefs->localizedDescription();
  PlistDate now = std::chrono::system_clock::now();
  prefs->ignoreChangesSince(now, now);
  prefs->scrapeOption(prefs->option, now, now);
  PlistDictionary first = prefs->properties();
  PlistDictionary second = FileCapturePreferences(first).properties();
  PlistDictionary third = FileCapturePreferences(second).properties();
  if (!(second == third)) std::abort();
  auto reread = FileCapturePreferences::fromAttributeData(dataFromPropertyList(second), "/fuzz");
  if (!reread || !(reread->properties() == second)) std::abort();
  return 0;
}
