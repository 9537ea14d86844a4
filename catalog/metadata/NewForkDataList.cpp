/*
 * Builds one fork record: numbers go into a package list through append, then assembleContents
 * writes the name, the length and that list in this fixed order. An absent list is handled by the
 * size estimate and by the writer separately, so a change to one needs the same change to the
 * other.
 */
#include "catalog/metadata/NewForkDataList.h"

#include <optional>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

NewForkDataList::NewForkDataList(NewListContainer* package, std::string name, int64_t length)
    : NewListContent(package),
      name_(std::move(name)),
      length_(length),
      packageList_(std::make_shared<NewPackageList>(package)) {}

void NewForkDataList::append(uint32_t number) {
  // setPackageList may have stored null, so the first append after that starts a new list on the
  // same container.
  if (!packageList_) packageList_ = std::make_shared<NewPackageList>(container());
  packageList_->append(number);
}

uint64_t NewForkDataList::sizeEstimate() const {
  // An absent list is written as the 4 bytes of an empty one.
  const uint64_t list = packageList_ ? packageList_->sizeEstimate() : 4;
  return StringValueSizeEstimate(std::optional<std::string>(name_)) + list + 8;
}

void NewForkDataList::assembleContents(ByteStreamWriter& writer) {
  // Checked before the first write, because the unsigned cast below would turn -1 into
  // 18446744073709551615.
  if (length_ < 0) {
    throw KLException(KLException::Bug, "fork length is negative").setLongLongDetail(length_, "Length");
  }
  writer.writeString(std::optional<std::string>(name_));
  writer.writeUInt64(uint64_t(length_));
  if (packageList_) {
    packageList_->assembleContents(writer);
  } else {
    NewPackageList(container()).assembleContents(writer);
  }
}

}  // namespace kavrell
