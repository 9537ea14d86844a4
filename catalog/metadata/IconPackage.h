// IconPackage: one item icon in memory, by icon package number: the number of the data
// record that holds it (IconFormat.h), a generic icon number, or 0 while it is not stored.
// It holds the icon data of up to four sizes.
//
// This system runs where items carry no icons of their own and there is no drawing
// service: an icon is the icon data as it is stored, and an item's icon is the generic
// folder or document icon unless its caller hands the icon data in. Images of the icon
// are its icon data (bestDataForIconSize).
//
// Ownership and threads: held by std::shared_ptr. Every operation takes the icon's own
// lock, so one icon may be shared by the threads of a cache and its users; icon data is
// immutable once made and shared without copying.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "catalog/metadata/IconFormat.h"

namespace kavrell {

class PackageSource;
class RepositoryPackage;
class WBFileInfo;

using IconData = std::shared_ptr<const std::vector<uint8_t>>;
// Icon data by size index (0-3), as the metadata service hands an item's icon over.
using IconDataBySize = std::map<unsigned, std::vector<uint8_t>>;
using IconDataSet = std::array<IconData, kIconSizeCount>;

class IconPackage {
 public:
  using Ref = std::shared_ptr<IconPackage>;

  // A stored or generic icon; its data is read by loadFromPackageSource.
  explicit IconPackage(uint32_t packageNumber = 0);
  // An icon of this data, not stored yet; each entry must be icon data of its size.
  explicit IconPackage(IconDataSet data);
  // The icon of an item: from the icon data given (see the .cpp for the sizes chosen),
  // else, and when the data cannot be used, the generic folder icon for a folder and
  // the generic document icon for anything else (a generic number, nothing to store).
  static Ref makeWithObject(const WBFileInfo& item, const std::optional<IconDataBySize>& data);
  // The four sizes of a system icon type, from the generic buffer of that type (one is
  // made for a type that has no generic number). Not stored yet (number 0).
  static Ref makeWithGenericIcon(uint32_t type);

  uint32_t number() const;
  // The number names a stored record: neither 0 nor a generic number.
  bool hasPackageNumber() const;
  // Some size has data.
  bool hasImageData() const;

  // The data of a size, or null.
  IconData dataForIconSize(unsigned index) const;
  bool hasImageForIconSize(unsigned index) const;
  // The first size from index upwards that has data; else the first below it,
  // downwards; else 0.
  unsigned bestSizeForIconSize(unsigned index) const;
  // The data of bestSizeForIconSize (null when the icon has none).
  IconData bestDataForIconSize(unsigned index) const;

  // When the icon is not stored yet and has data: writes one icon data record holding
  // every size that has data, in size order, through the archive's de-duplicating
  // write, takes its number and answers the bytes written (0 when an equal record was
  // there already). Otherwise nothing, 0.
  uint64_t storeInRepository(RepositoryPackage& repository);
  // Nothing when data is present. A generic number takes the data of its generic
  // buffer; any other number reads its data record through the source and parses it
  // (parseIconRecord). Failures leave the icon without data.
  void loadFromPackageSource(const std::shared_ptr<PackageSource>& source);

  // The bytes of an icon data record holding every size that has data.
  static std::vector<uint8_t> assembleIconRecord(const IconDataSet& data);
  // The sizes an icon data record holds. Raises "Data" (".DataBad", with the record's
  // number and type) "icon package underrun" for a single byte left over and "icon
  // data underrun" (detail "Expected") for a short entry; an entry with an unknown size
  // code ends the record. A later entry of a size replaces an earlier one.
  static IconDataSet parseIconRecord(const uint8_t* bytes, size_t length, uint32_t number);

  // Checks that the bytes are icon data of one size and answers the size index; raises
  // "Bug" "invalid icon data object length (%lu bytes)" otherwise.
  static unsigned checkedSizeIndexForData(const std::vector<uint8_t>& data);

 private:
  IconData lockedDataForIconSize(unsigned index) const;
  unsigned lockedBestSizeForIconSize(unsigned index) const;

  mutable std::mutex lock_;
  uint32_t packageNumber_ = 0;
  IconDataSet iconData_;
};

}  // namespace kavrell
