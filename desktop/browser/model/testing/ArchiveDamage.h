// ArchiveDamage: damaged copies of an archive for tests that open and browse them. Each
// case names one file of the archive folder and one kind of damage: bytes flipped at a
// few spread places (headers and trailers included), bytes flipped inside only (past
// the first and before the last page, where records lie), a page of zeros written over the middle (or the whole of a smaller
// file), the file cut to half its length, or cut to nothing. Test support; plain values.
#pragma once

#include <string>
#include <vector>

namespace kavrell::testing {

struct ArchiveDamage {
  enum Kind { kFlippedBytes, kFlippedInside, kZeroedPage, kTruncatedToHalf, kTruncatedToNothing };

  std::string file;  // the file's name inside the archive folder
  Kind kind = kFlippedBytes;

  // "repository.data: zeroed page", for failure messages.
  std::string describe() const;
  // Every kind of damage for every non-empty regular file of the archive folder, in
  // name order.
  static std::vector<ArchiveDamage> casesFor(const std::string& archive);
  // Copies the archive folder to `copy` (which must not exist) and damages the copy.
  void applyToCopy(const std::string& archive, const std::string& copy) const;
};

}  // namespace kavrell::testing
