// PageChecksumMend: a repair's scan keeps the records of a page that fails only its page
// checksum (they passed their own checksums), and the correction codes hand back mended
// bytes for a page whose stored bytes or checksum are damaged. Writing such a page back
// as it reads makes its checksum, and its codes, describe it again, so that later reads
// need no second look.
//
// Runs on the command's thread while the archive is open with its data file writable.
#pragma once

#include <cstddef>

namespace kavrell {

class RepositoryPackage;

class PageChecksumMend {
 public:
  // Writes back every page the reads of this archive's data file kept despite its
  // checksum or had the codes mend; answers how many. A data file without page
  // checksums has none.
  static size_t rewriteKeptPages(RepositoryPackage& archive);
};

}  // namespace kavrell
