// LegacyDeltaDirectoryPackage: the reader of legacy delta directory records (record
// type 5, read only, written by no current version; copied whole when records are
// cloned). After the item part and the folder identifier it holds the legacy directory
// fields (LegacyDirectoryPackage), then two further package lists, inherited files and
// inherited directories, which the record's inherited sets are made from. A list
// without content is held as absent.
#pragma once

#include "catalog/layer/LegacyDirectoryPackage.h"

namespace kavrell {

class LegacyDeltaDirectoryPackage : public LegacyDirectoryPackage {
 public:
  LegacyDeltaDirectoryPackage() = default;
  uint8_t type() const override { return kPackageTypeLegacyDeltaDirectory; }

 protected:
  void readLegacyFields(ByteStreamReader& reader) override;
};

}  // namespace kavrell
