// Fuzz target: keyed archives of the foundation's classes (exceptions and error values)
// and the property-list conversions that unarchive data values. The input is the
// archive; what reads is archived again. Bad input must raise a KLException, never crash.
#include <cstddef>
#include <cstdint>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "platform/PlistValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  const PlistData input(data, data + size);
  try {
    // What was read from outside may be archived again (an exception passed on).
    dataForRootObject(archivedObject(input));
  } catch (const KLException&) {
  }
  try {
    archivedObjectOfClasses(input, {"KLException", "NSError", KeyedArchiver::kDictionaryClass});
  } catch (const KLException&) {
  }
  // A data value that does not unarchive stays data; nothing may escape.
  dictionaryDecodingSerializableObjects({{"Cause", PlistValue(input)}});
  return 0;
}
