// ItemPackage: the base of the item records read back, file records (type 3) and
// directory records (types 4 and 5). After the record header every item record
// carries the same part, then its own fields:
//   capture date   8 bytes, a UTCDateTime (all zero: none)   record version >= 1
//   metadata       the metadata record's own form            flag 0x0100
//   icon number    u32 package number of an icon record, or  flag 0x0200
//                  a generic-icon number
//
// Records are decoded by one thread and then only read, so they may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/CalendarDate.h"
#include "platform/PlistValue.h"
#include "repository/package/ContentPackage.h"

namespace kavrell {

class ByteStreamReader;
class DuplicatePackagesIndex;
class Metadata;
class PackageFetcher;
class PackageReferenceSorting;

// The 64-bit form of a capture date (high seconds, low seconds, fraction), for hashes
// and comparisons.
uint64_t packedUTCDateTime(const UTCDateTime& date);

class ItemPackage : public ContentPackage {
 public:
  ItemPackage() = default;

  void initWithReader(ByteStreamReader& reader) override;

  // The item's name: empty here; file and directory records answer theirs.
  virtual std::string name() const { return std::string(); }
  // The metadata's display name for the name, or the name itself.
  std::string displayName() const;
  // 0 here; file and directory records answer theirs.
  virtual int64_t aggregateSize() const { return 0; }

  bool excluded() const { return hasFlags(kItemFlagExcluded); }
  bool isDeleted() const { return hasFlags(kItemFlagDeleted); }
  bool hasMetadata() const { return metadata_ != nullptr; }
  const std::shared_ptr<Metadata>& metadata() const { return metadata_; }
  bool hasIconPackage() const { return iconPackageNumber_ != 0; }
  uint32_t iconPackageNumber() const { return iconPackageNumber_; }
  const UTCDateTime& captureDateTime() const { return captureDateTime_; }
  // Null for a record without a capture date (version 0, or all zero).
  std::optional<PlistDate> captureDate() const;

  // The icon (type 1), then the metadata's references.
  virtual void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const;
  // The icon (type 1) only.
  void addBrowserDataReferencesToSorter(PackageReferenceSorting& sorter) const;
  // References that become garbage when the record goes; nothing here.
  virtual void addDetritusReferencesToSorter(PackageReferenceSorting& /*sorter*/) const {}
  // Whether the icon number or a list of the metadata's extended attributes refers to
  // a record that has an original in the index.
  virtual bool hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const;

  // Same number, same excluded and deleted flags, icon, capture date, and the same or
  // an equal metadata record.
  bool isEqual(const ContentPackage& other) const override;
  uint64_t hash() const override;

 protected:
  // The fetcher through which lists of this record reach their list records.
  std::shared_ptr<PackageFetcher> packageFetcher() const;
  // Takes over the item part of another record that has read it (legacy forms).
  void takeItemPartOf(const ItemPackage& other);
  // Raises "Data" "extranious data" (".DataBad") when the reader has bytes left.
  void requireEndOfRecord(ByteStreamReader& reader) const;

 private:
  std::shared_ptr<Metadata> metadata_;
  uint32_t iconPackageNumber_ = 0;
  UTCDateTime captureDateTime_;
};

}  // namespace kavrell
