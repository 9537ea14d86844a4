// PackageIndexEnumerator: walks the package numbers of a package index from 1 through
// its highest package number, with each number's status (position, class, assigned).
// The highest number is read again whenever the walk passes the value last read, so
// numbers handed out during the walk are included.
//
// Threads: one thread. It reads the index through the index's own synchronous queries
// and takes no lock of its own. It holds the index strongly.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/package/PackageIndex.h"

namespace kavrell {

class PackageIndexEnumerator {
 public:
  explicit PackageIndexEnumerator(std::shared_ptr<PackageIndex> index);

  // Advances to the next number and fetches its status; false at the end.
  bool next();
  // The following next() lands on `number`.
  void setNext(uint32_t number);

  uint32_t number() const { return number_; }
  bool isAssigned() const { return status_.assigned; }
  uint64_t position() const { return status_.position; }
  uint32_t packageClass() const { return status_.packageClass; }
  const std::shared_ptr<PackageIndex>& index() const { return index_; }

 private:
  std::shared_ptr<PackageIndex> index_;
  uint32_t number_ = 0;
  uint32_t end_ = 0;
  PackageIndexStatus status_;
};

}  // namespace kavrell
