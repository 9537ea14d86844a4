// ForkDataList: one fork of a file record as read back: the fork's name (the data fork
// has the empty name, the resource fork "RESOURCE_FORK"), its length in bytes and the
// package list of its data records in content order.
//
// Fork record: string name (code 103), i64 length (big-endian), then the package
// list's inline form (not length-prefixed). NewForkDataList writes it.
//
// Read-only once read; may be shared between threads. The list points into the bytes
// of the record it was read from and keeps them alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "repository/io/ReadableContent.h"

namespace kavrell {

class ByteStreamReader;
class PackageFetcher;
class PackageList;

class ForkDataList : public ReadableContent {
 public:
  static constexpr const char* kDataForkName = "";
  static constexpr const char* kResourceForkName = "RESOURCE_FORK";

  // Reads the fork record. A missing name or a negative length raises "Data"
  // ".DataBad", as do short or damaged bytes.
  explicit ForkDataList(ByteStreamReader& reader);

  const std::string& name() const { return name_; }
  int64_t length() const { return length_; }
  const std::shared_ptr<const PackageList>& packageList() const { return packageList_; }

 private:
  std::string name_;
  int64_t length_ = 0;
  std::shared_ptr<const PackageList> packageList_;
};

// The fetcher through which lists read by `reader` reach the child lists of a list of
// lists: the one of the package source of the record being decoded (a ContentReader's),
// or null.
std::shared_ptr<PackageFetcher> packageFetcherOfReader(ByteStreamReader& reader);

}  // namespace kavrell
