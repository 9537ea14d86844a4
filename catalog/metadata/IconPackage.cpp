/*
 * Builds, stores and reloads the icon of an item as up to four sizes of pixel data plus a package
 * number. An icon starts either from data, with number 0 until storeInRepository writes its
 * record, or from a number, with no data until loadFromPackageSource fills it in. Generic numbers
 * take their pixels from the system icon buffers instead of a record. The number and the data are
 * shared state under one mutex, which is not recursive, so the methods named locked expect the
 * caller to hold it already.
 */
#include "catalog/metadata/IconPackage.h"

#include <cstdio>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileInfo.h"
#include "catalog/metadata/SystemIconBuffer.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

IconData share(std::vector<uint8_t> bytes) { return std::make_shared<const std::vector<uint8_t>>(std::move(bytes)); }

// The icon data of a larger size reduced to a smaller one, each target pixel the mean of
// the square of source pixels it covers (the sizes are powers of two; premultiplied
// components average correctly).
std::vector<uint8_t> reduceIconData(const std::vector<uint8_t>& source, unsigned fromIndex, unsigned toIndex) {
  // fromIndex must be the larger size, so that factor is a whole number: 128 to 16 pixels gives
  // factor 8 and area 64.
  const unsigned from = kIconPixels[fromIndex];
  const unsigned to = kIconPixels[toIndex];
  const unsigned factor = from / to;
  const unsigned area = factor * factor;
  std::vector<uint8_t> reduced(kIconDataLength[toIndex]);
  for (unsigned y = 0; y < to; ++y)
    for (unsigned x = 0; x < to; ++x)
      for (unsigned component = 0; component < 4; ++component) {
        unsigned sum = 0;
        for (unsigned dy = 0; dy < factor; ++dy)
          for (unsigned dx = 0; dx < factor; ++dx)
            sum += source[((y * factor + dy) * from + (x * factor + dx)) * 4 + component];
        // Adding half the area rounds to nearest instead of down: four pixels summing to 10 give
        // (10 + 2) / 4 = 3.
        reduced[(y * to + x) * 4 + component] = uint8_t((sum + area / 2) / area);
      }
  return reduced;
}

// The sizes an item's icon is stored at, from the sizes its icon data has: 64 pixels
// is dropped when 128 is there too, 16 is always added (the size a progress line
// shows), and an icon without sizes asks for 16 and 128.
std::vector<unsigned> chosenSizes(const IconDataBySize& data) {
  // Indexed directly by the map's keys, so the caller must have rejected keys of 4 and above. Data
  // at 32, 64 and 128 pixels yields indexes 0, 1 and 3.
  bool wanted[kIconSizeCount] = {};
  for (const auto& entry : data) wanted[entry.first] = true;
  if (wanted[2] && wanted[3]) wanted[2] = false;
  if (data.empty()) wanted[3] = true;
  wanted[0] = true;
  std::vector<unsigned> sizes;
  for (unsigned index = 0; index < kIconSizeCount; ++index)
    if (wanted[index]) sizes.push_back(index);
  return sizes;
}

// The icon data of the chosen sizes: given data as it is, a missing size made from the
// smallest larger size given.
IconDataSet iconDataFromItemData(const IconDataBySize& data) {
  // Runs before chosenSizes, which relies on the keys being in range. It also ties each key to its
  // data length, which reduceIconData needs to stay inside the source bytes.
  for (const auto& [index, bytes] : data)
    if (index >= kIconSizeCount || IconPackage::checkedSizeIndexForData(bytes) != index)
      throw KLException(KLException::Bug, "invalid icon data object length (" + std::to_string(bytes.size()) + " bytes)")
          .setDecimalDetail(long(index), "iconSize");
  IconDataSet icon;
  for (unsigned index : chosenSizes(data)) {
    auto given = data.find(index);
    if (given != data.end()) {
      icon[index] = share(given->second);
      continue;
    }
    // The map is ordered by size index, so the first entry above the wanted one is the smallest
    // larger size. With data given, only the 16-pixel size can be missing here; with an empty map
    // there is nothing to reduce and the exception below follows.
    auto larger = data.upper_bound(index);
    if (larger == data.end())
      throw KLException(KLException::IO, "could not obtain effective icon resource").setDecimalDetail(long(index), "iconSize");
    icon[index] = share(reduceIconData(larger->second, larger->first, index));
  }
  return icon;
}

}  // namespace

IconPackage::IconPackage(uint32_t packageNumber) : packageNumber_(packageNumber) {}

// Slots may be null, but a filled one must have exactly the length of its index. The number stays
// 0, which marks the icon as not yet stored.
IconPackage::IconPackage(IconDataSet data) : iconData_(std::move(data)) {
  for (unsigned index = 0; index < kIconSizeCount; ++index)
    if (iconData_[index] && checkedSizeIndexForData(*iconData_[index]) != index)
      throw KLException(KLException::Bug, "icon data of another size").setDecimalDetail(long(index), "iconSize");
}

IconPackage::Ref IconPackage::makeWithObject(const WBFileInfo& item, const std::optional<IconDataBySize>& data) {
  // Items carry no icons of their own here: without data the item gets its generic
  // icon, which is not worth a log line.
  if (data) {
    // A failure here is not passed on: the item falls through to the generic icon below, with a
    // log line only if the item exists.
    try {
      return std::make_shared<IconPackage>(iconDataFromItemData(*data));
    } catch (const KLException& e) {
      if (item.exists()) Logr::logMessageWithExceptionDetails(kLogCurious, LogLine(), "Could not obtain icon", &e);
    }
  }
  return std::make_shared<IconPackage>(item.isDirectory() ? kGenericFolderIconNumber : kGenericDocumentIconNumber);
}

// Copies the system pixels in as ordinary data and leaves the number 0, so storeInRepository will
// write this icon as a record, unlike one made from a generic number.
IconPackage::Ref IconPackage::makeWithGenericIcon(uint32_t type) {
  auto buffer = SystemIconBuffer::bufferForType(type);
  IconDataSet data;
  for (unsigned index = 0; index < kIconSizeCount; ++index) data[index] = buffer->dataForSize(index);
  return std::make_shared<IconPackage>(std::move(data));
}

uint32_t IconPackage::number() const {
  std::lock_guard<std::mutex> guard(lock_);
  return packageNumber_;
}

// True only for a number that refers to a stored record. The lock is taken inside number(), so it
// must not be held here.
bool IconPackage::hasPackageNumber() const {
  const uint32_t number = this->number();
  return number != 0 && !IsGenericIconNumber(number);
}

bool IconPackage::hasImageData() const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& data : iconData_)
    if (data) return true;
  return false;
}

// The caller holds lock_. An index past the last size gives null instead of an out-of-range read.
IconData IconPackage::lockedDataForIconSize(unsigned index) const {
  return index < kIconSizeCount ? iconData_[index] : nullptr;
}

IconData IconPackage::dataForIconSize(unsigned index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return lockedDataForIconSize(index);
}

bool IconPackage::hasImageForIconSize(unsigned index) const { return dataForIconSize(index) != nullptr; }

// Prefers the requested size, then the nearest larger one, then the nearest smaller one. With 32
// and 128 stored, a request for 64 gives 128; with only 16 and 32 stored, a request for 128 gives
// 32.
unsigned IconPackage::lockedBestSizeForIconSize(unsigned index) const {
  const unsigned requested = index < kIconSizeCount ? index : kIconSizeCount - 1;
  for (unsigned size = requested; size < kIconSizeCount; ++size)
    if (iconData_[size]) return size;
  // The decrement sits in the condition because size is unsigned: the loop visits requested - 1
  // down to 0 and stops without wrapping.
  for (unsigned size = requested; size-- > 0;)
    if (iconData_[size]) return size;
  // Also the answer when no size is present, so bestDataForIconSize then returns null.
  return 0;
}

unsigned IconPackage::bestSizeForIconSize(unsigned index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return lockedBestSizeForIconSize(index);
}

// Choosing the size and fetching its data happen under one lock, so the data cannot change between
// the two steps.
IconData IconPackage::bestDataForIconSize(unsigned index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return iconData_[lockedBestSizeForIconSize(index)];
}

uint64_t IconPackage::storeInRepository(RepositoryPackage& repository) {
  // Held through the write, so two threads storing the same icon cannot both see number 0 and
  // write two records.
  std::lock_guard<std::mutex> guard(lock_);
  // Covers icons already stored and generic ones, whose numbers are never 0. The return value
  // counts bytes written by this call, hence 0.
  if (packageNumber_ != 0) return 0;
  // An icon without data would be an empty record that names nothing.
  bool hasData = false;
  for (const auto& data : iconData_) hasData = hasData || data;
  if (!hasData) return 0;
  const std::vector<uint8_t> record = assembleIconRecord(iconData_);
  uint64_t written = 0;
  // Assigned only once writeData returns; if it throws, the number stays 0 and a later call can
  // try again.
  packageNumber_ = repository.writeData(record.data(), record.size(), &written);
  return written;
}

void IconPackage::loadFromPackageSource(const std::shared_ptr<PackageSource>& source) {
  std::lock_guard<std::mutex> guard(lock_);
  // One size present counts as loaded, so repeated calls do not read the record again.
  for (const auto& data : iconData_)
    if (data) return;
  if (packageNumber_ == 0) return;
  // Handled before the source check, so generic icons load even with a null source.
  if (IsGenericIconNumber(packageNumber_)) {
    auto buffer = SystemIconBuffer::bufferForNumber(packageNumber_);
    for (unsigned index = 0; index < kIconSizeCount; ++index) iconData_[index] = buffer->dataForSize(index);
    return;
  }
  if (!source)
    throw KLException(KLException::IO, "archive data file is not open")
        .setPackageNumber(packageNumber_)
        .setPackageType(kPackageTypeData);
  std::shared_ptr<ContentPackage> record;
  try {
    record = source->package(packageNumber_, kPackageTypeData);
  } catch (KLException& e) {
    // A damaged envelope is reported by the file's source, which knows no record number.
    if (!e.details().count("PkgNumber")) e.setPackageNumber(packageNumber_);
    // Rethrows the same exception object, including the number just added to it.
    throw;
  }
  auto data = std::dynamic_pointer_cast<DataPackage>(record);
  if (!data)
    throw KLException(KLException::Bug, "icon record is not a data record")
        .setPackageNumber(packageNumber_)
        .setPackageType(record ? record->type() : 0);
  // Assigned only after the whole record has parsed, so damaged bytes leave the icon without data
  // rather than half filled.
  iconData_ = parseIconRecord(data->data(), size_t(data->length()), packageNumber_);
}

// Missing sizes are skipped, and ascending indexes give the increasing order the format asks for.
// A 16-pixel entry takes 2 + 1024 bytes.
std::vector<uint8_t> IconPackage::assembleIconRecord(const IconDataSet& data) {
  std::vector<uint8_t> record;
  for (unsigned index = 0; index < kIconSizeCount; ++index) {
    if (!data[index]) continue;
    checkedSizeIndexForData(*data[index]);
    uint8_t code[kIconSizeCodeLength];
    storeBigEndian16(code, uint16_t(index + 1));
    record.insert(record.end(), code, code + kIconSizeCodeLength);
    record.insert(record.end(), data[index]->begin(), data[index]->end());
  }
  return record;
}

IconDataSet IconPackage::parseIconRecord(const uint8_t* bytes, size_t length, uint32_t number) {
  IconDataSet icon;
  size_t position = 0;
  while (position < length) {
    // Subtracting from length cannot wrap, because position never passes it. A single leftover
    // byte is an error, while an exact end finishes the loop normally.
    if (length - position < kIconSizeCodeLength)
      throw KLException(KLException::Data, "icon package underrun")
          .setPackageNumber(number)
          .setPackageType(kPackageTypeData)
          .setLength(length - position)
          .setFlag(".DataBad");
    const unsigned code = loadBigEndian16(bytes + position);
    position += kIconSizeCodeLength;
    // An entry of a size this reader does not know ends what it can use.
    if (code == 0 || code > kIconSizeCount) break;
    const unsigned index = code - 1;
    const size_t remaining = length - position;
    if (remaining < kIconDataLength[index])
      throw KLException(KLException::Data, "icon data underrun")
          .setPackageNumber(number)
          .setPackageType(kPackageTypeData)
          .setLength(remaining)
          .setDecimalDetail(long(kIconDataLength[index]), "Expected")
          .setFlag(".DataBad");
    // The pixels are copied, so the icon does not depend on the record's bytes afterwards. A
    // repeated size code replaces the earlier entry.
    icon[index] = share(std::vector<uint8_t>(bytes + position, bytes + position + kIconDataLength[index]));
    position += kIconDataLength[index];
  }
  return icon;
}

// Maps a length to its size index, 4096 to 1 for example, and throws for a length that fits none
// of the four sizes.
unsigned IconPackage::checkedSizeIndexForData(const std::vector<uint8_t>& data) {
  auto index = IconSizeIndexForDataLength(data.size());
  if (!index)
    throw KLException(KLException::Bug, "invalid icon data object length (" + std::to_string(data.size()) + " bytes)");
  return *index;
}

}  // namespace kavrell
