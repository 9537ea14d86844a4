// TreeComparison: compares two folder trees item by item and answers the differences as
// readable lines ("folder/x: mode 0640 vs 0644"); no lines means equal.
//
// Compared per item (paths relative to each root, names byte for byte): the kind, the
// bytes of files, the target of symbolic links, the permission bits, the owner and group
// (by default only when running as root, where a restore can set them), the modification
// time to the nanosecond, the user extended attributes, the access control lists, the
// allocated size of files (a restored hole must stay a hole: the allocated sizes must be
// close) and which files are hard links of each other inside the tree. Access times and
// change times are not compared. Test support only; stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrell::testing {

class TreeComparison {
 public:
  struct Options {
    bool owners;                   // compare owner and group
    bool rootItem = true;          // compare the roots' own metadata (not only what is inside)
    bool symbolicLinkTimes = true; // compare the modification times of symbolic links
    // Modification times that differ by at most this many nanoseconds compare equal (a
    // store that keeps times in coarser steps than the file system).
    uint64_t timeSlackNanos = 0;
    // Allowed difference of allocated bytes: the larger of this and an eighth of the
    // larger allocation.
    uint64_t allocationSlack = 256 * 1024;
    Options();
  };

  static std::vector<std::string> compare(const std::string& left, const std::string& right,
                                          const Options& options = Options());
  // The lines joined by newlines, for a test's failure message.
  static std::string describe(const std::vector<std::string>& differences);
  // A path or name with every byte outside printable ASCII shown as \xNN.
  static std::string printable(const std::string& path);
  // The allocated bytes of an item (st_blocks × 512), never following a final link.
  static uint64_t allocatedBytes(const std::string& path);
};

}  // namespace kavrell::testing
