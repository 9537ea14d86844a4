// CaptureListingHandOff: folder listings the capture's size estimate read ahead of the
// capture, handed over to the capture so that a folder both walks reach is listed once.
// The estimate offers each listing it reads; the capture takes a folder's listing when
// it enters that folder, provided the folder's own modification and change times are
// still those the estimate saw (else an entry came or went since, and the capture lists
// the folder itself).
//
// What is held is bounded (kMostEntriesHeld entries): an estimate far ahead of the
// capture keeps counting, and the folders past the bound are listed again by the
// capture. A folder the capture listed itself, or passed without entering, is never
// held. Once closed (the estimate ended) nothing is held or offered any more.
//
// Threads: offered on the estimate's thread, taken on the capture's; one lock inside.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/WBDirectory.h"

namespace kavrell {

class CaptureListingHandOff {
 public:
  // At most this many entries wait for the capture (some 5 MiB).
  static constexpr size_t kMostEntriesHeld = 32768;

  // A folder's identity and the times that change with its entries, from a look at the
  // open folder itself.
  struct Folder {
    uint64_t device = 0;
    uint64_t inode = 0;
    timespec modified{};
    timespec changed{};
  };
  // The folder open as `fd`, or nothing when it cannot be looked at.
  static std::optional<Folder> folderOf(int fd);

  // The estimate read `listing` of `folder`: kept for the capture when there is room and
  // the capture has not been there yet.
  void offer(const Folder& folder, const WBDirectory::Listing& listing);
  // The capture enters `folder`: its listing when one is held and still current.
  std::optional<WBDirectory::Listing> take(const Folder& folder);
  // The capture is done with a listing it took: it is freed on the estimate's thread at
  // its next offer (which made it, so the capture does not contend for that thread's
  // allocator), or at once when the estimate ended.
  void dispose(WBDirectory::Listing listing);
  // The capture passed `folder` without entering it.
  void discard(uint64_t device, uint64_t inode);
  // The estimate ended: drops everything held; no more offers are kept.
  void close();
  bool isOpen() const;
  size_t entriesHeld() const;

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct Held {
    timespec modified{};
    timespec changed{};
    WBDirectory::Listing listing;
  };

  mutable std::mutex lock_;
  std::map<Key, Held> held_;
  std::set<Key> passed_;  // folders the capture entered or passed
  std::vector<WBDirectory::Listing> spent_;  // taken and adopted, to be freed by the estimate
  size_t entriesHeld_ = 0;
  bool closed_ = false;
};

}  // namespace kavrell
