// NewForkDataList: one fork of a file record being written: its name, its length and
// a writer list of its data records, appended in content order. Writes the fork record
// that ForkDataList reads.
//
// A list content of the item record being written (the container), which must outlive
// it; it counts as one package list of that record. One thread builds a record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "repository/sets/NewPackageList.h"

namespace kavrell {

class NewForkDataList : public NewListContent {
 public:
  // An empty writer list of the container for a fork of that name and length.
  NewForkDataList(NewListContainer* package, std::string name, int64_t length);

  // The package lists this content holds.
  unsigned listCount() const { return 1; }
  void append(uint32_t number);

  const std::string& name() const { return name_; }
  int64_t length() const { return length_; }
  void setLength(int64_t length) { length_ = length; }
  const std::shared_ptr<NewPackageList>& packageList() const { return packageList_; }
  // A null list is written as an empty one.
  void setPackageList(std::shared_ptr<NewPackageList> list) { packageList_ = std::move(list); }

  // The name's estimate + the list's estimate + 8.
  uint64_t sizeEstimate() const override;
  // Writes the fork record. A negative length raises "Bug".
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  std::string name_;
  int64_t length_;
  std::shared_ptr<NewPackageList> packageList_;
};

}  // namespace kavrell
