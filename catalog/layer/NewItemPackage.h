// NewItemPackage: the base of the item records being written (file and directory
// records). It writes the item part that ItemPackage reads: the capture date (now,
// when none was set), the metadata record under flag 0x0100 and the icon number under
// flag 0x0200. A new record starts with both flags set; assembly sets each flag whose
// value is there and clears each one whose value is missing.
//
// It is the container of the package lists its record carries (the metadata's
// extended-attribute lists, the forks of a file): a list too long for its share of the
// record spills into list records written through the package sink of the record's
// envelope sink. Its name and display name go to the display-name index.
//
// Ownership and threads: held by shared_ptr; one thread builds and writes a record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CalendarDate.h"
#include "platform/PlistValue.h"
#include "repository/package/NewContentPackage.h"
#include "repository/sets/NewPackageList.h"
#include "repository/package/PackageSink.h"

namespace kavrell {

class DuplicatePackagesIndex;
class ItemPackage;
class Metadata;
class PackageReferenceSorting;

// Copying-mask bits of item records (beside the header's 0x001 and 0x002).
enum ItemCopyMask : uint32_t {
  kCopyReconstituteLists = 0x004,   // lists copied into the new record become plain numbers
  kCopyIconNumber = 0x008,
  kCopyCaptureDate = 0x010,
  kCopyMetadata = 0x020,
  kCopyKeepingStoredLists = 0x040,  // the metadata's lists stay as stored (else reconstituted)
  kCopyItemName = 0x080,            // file name; folder identifier
  kCopyItemContents = 0x100,        // forks of a file; sets and aggregate size of a folder
  kCopySessionNumber = 0x200,
};

class NewItemPackage : public NewContentPackage, public NewListContainer, public NamedItemRecord {
 public:
  // The highest generic-icon number an item record keeps.
  static constexpr uint32_t kLastGenericIconNumber = 0xFFFFFF05;
  static constexpr uint8_t kItemVersion = 2;

  explicit NewItemPackage(std::shared_ptr<EnvelopeSink> sink);
  // The header copy, then under the copying mask: the capture date (0x010), the icon
  // number (0x008, setting flag 0x0200), the metadata made writable for this record
  // (0x020, setting flag 0x0100; its lists reconstituted unless 0x040 is set).
  NewItemPackage(const ItemPackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);

  uint8_t version() const override { return kItemVersion; }
  std::string name() const override { return "-undefined-"; }
  std::string displayName() const override;
  virtual int64_t aggregateSize() const { return 0; }

  bool excluded() const { return hasFlags(kItemFlagExcluded); }
  // YES sets flag 0x0040; NO leaves it as it is.
  void setExcluded(bool excluded);
  const std::shared_ptr<Metadata>& metadata() const { return metadata_; }
  void setMetadata(std::shared_ptr<Metadata> metadata) { metadata_ = std::move(metadata); }
  uint32_t iconPackageNumber() const { return iconPackageNumber_; }
  // Ignores the reserved numbers above the generic icons (0xFFFFFF06 up).
  void setIconPackageNumber(uint32_t number);
  std::optional<PlistDate> captureDate() const;
  void setCaptureDate(const std::optional<PlistDate>& date);
  const std::optional<UTCDateTime>& captureDateTime() const { return captureDateTime_; }

  // Lists the metadata stores apart (its extended attributes held in data records).
  uint32_t listCount() const override;

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  // The icon (type 1), then the metadata's references.
  virtual void addPackageReferencesToSorter(PackageReferenceSorting& sorter);
  // Replaces the icon number by its original and the duplicates in the metadata's
  // attribute lists; whether anything changed.
  virtual bool replaceDuplicates(const DuplicatePackagesIndex& index);

  // NewListContainer: a spilled list's chunk records go through the package sink.
  uint32_t writeListRecord(const std::vector<uint8_t>& chunk, int compression, bool listOfLists) override;

 private:
  std::shared_ptr<Metadata> metadata_;
  uint32_t iconPackageNumber_ = 0;
  std::optional<UTCDateTime> captureDateTime_;
};

}  // namespace kavrell
