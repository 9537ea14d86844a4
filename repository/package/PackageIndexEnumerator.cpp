#include "repository/package/PackageIndexEnumerator.h"

#include <utility>

namespace kavrell {

PackageIndexEnumerator::PackageIndexEnumerator(std::shared_ptr<PackageIndex> index) : index_(std::move(index)) {}

bool PackageIndexEnumerator::next() {
  // end_ is one past the highest number in use, as the index last answered it.
  const uint64_t candidate = uint64_t(number_) + 1;
  if (candidate >= end_) {
    end_ = index_->highestPackageNumber();
    if (candidate >= end_) {
      status_ = PackageIndexStatus{};
      return false;
    }
  }
  number_ = uint32_t(candidate);
  status_ = index_->status(number_);
  return true;
}

void PackageIndexEnumerator::setNext(uint32_t number) {
  number_ = number > 0 ? number - 1 : 0;
}

}  // namespace kavrell
