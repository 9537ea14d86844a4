// Feeds arbitrary property lists to what the archive documents read of other programs:
// a special opening instruction (from an open request) and an access-change
// notification (from the switchboard). Each must read what it can and leave the rest,
// never crash.
#include <cstddef>
#include <cstdint>

#include "desktop/app/model/DocumentSpecialOpening.h"
#include "desktop/app/model/RepositoryWaitingSheetController.h"
#include "foundation/NullLogr.h"
#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kavrell::Logr::setSharedLogger(std::make_shared<kavrell::NullLogr>());
    return true;
  }();
  (void)quiet;
  kavrell::PlistValue value;
  try {
    value = kavrell::propertyListFromData(kavrell::PlistData(data, data + size));
  } catch (const std::exception&) {
    return 0;
  }
  const kavrell::PlistDictionary* dictionary = value.dictionary();
  if (!dictionary) return 0;
  auto instruction = kavrell::SpecialOpeningInstruction::fromDictionary(*dictionary);
  (void)instruction.browses();
  (void)instruction.itemPaths();
  (void)instruction.searchText();
  (void)instruction.dictionary();
  (void)kavrell::RepositoryWaitingSheetController::accessChangeOfUserInfo(*dictionary);
  return 0;
}
