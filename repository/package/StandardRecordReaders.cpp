// The reader classes of the record types this library defines. The reader table of
// ContentPackage is seeded from here when it is first used, so linking the record
// decoder links every reader class with it: a static registration object alone in a
// reader's own .cpp is dropped by the linker whenever nothing else in the program
// refers to that object file.
#include "repository/package/ContentPackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/ListPackage.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

std::vector<std::pair<uint8_t, ContentPackage::ReaderClass>> standardRecordReaders() {
  return {
      {kPackageTypeData, [] { return std::make_shared<DataPackage>(); }},
      {kPackageTypeList, [] { return std::make_shared<ListPackage>(); }},
  };
}

}  // namespace kavrell
