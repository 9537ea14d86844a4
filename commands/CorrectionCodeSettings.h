// CorrectionCodeSettings: the step of reindex and repair that makes an archive's
// settings name the correction codes its data file really has. Rebuilding an archive's
// indexes is the moment to take the level from the codes found beside the data file
// (the settings may have been lost or edited), and to clear away code and checksum
// files of other configurations that an interrupted change of level left behind.
//
// Runs on the command's thread while both archives are open; the settings reach the
// archive's file with its next commit.
#pragma once

#include <cstdint>

namespace kavrell {

class RepositoryPackage;

class CorrectionCodeSettings {
 public:
  // The level of the codes of `source`'s data file: 0 without codes, the level whose
  // standard configuration they use, or the largest signed 64-bit value for codes of
  // no standard level. Recorded on `target` (with scheme 0); with `deleteLeftovers`, the
  // companion files of `source`'s data file that belong to no current code are deleted.
  static int64_t record(RepositoryPackage& target, RepositoryPackage& source, bool deleteLeftovers);
};

}  // namespace kavrell
