// SlicePart: what one part file of a stack slice holds: the package numbers of each
// record type written into it, the bytes of data and of other records, and the phase
// of the transfer that wrote it (metadata, shared data, or the slice's own data).
//
// Byte-stream record ("SlicePart"): u8 version 1; value salad {1: dataSize (u64);
// 2: meta (u8), metaSize (u64); 3: shared (u8)}; u8 presence mask (bit n for the set of
// type n, 1 to 6); each present set in type order, in package-set record form.
// Keyed archive: the record as data under "envelope".
//
// Record types: 1 data, 2 list, 3 file, 4 directory, 5 legacy delta directory,
// 6 session. Their package classes: 1 data, 2 and 6 other, 3 file, 4 and 5 directory.
//
// Ownership and threads: held by std::shared_ptr; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class BigPackageSet;
class ByteStreamReader;
class ByteStreamWriter;
template <class Owner>
class SaladRecipe;

class SlicePart : public WritableContent, public ReadableContent, public PlistObject {
 public:
  using Ref = std::shared_ptr<SlicePart>;
  using SetVisitor = std::function<void(int type, const std::shared_ptr<BigPackageSet>& set)>;

  static constexpr const char* kClassName = "SlicePart";
  static constexpr uint8_t kVersion = 1;
  static constexpr int kFirstType = 1;
  static constexpr int kLastType = 6;
  static constexpr int kDataType = 1;

  // The package class of a record type (4, unassigned, for any other type).
  static uint32_t classOfType(int type);

  SlicePart();
  // Raises the byte-stream failures ("Data") for a damaged or hostile record.
  explicit SlicePart(ByteStreamReader& reader);
  // A deep copy: every set is copied.
  SlicePart(const SlicePart& other);
  SlicePart& operator=(const SlicePart&) = delete;
  ~SlicePart() override;

  // The set of that type, or nullptr before a package of the type was added.
  std::shared_ptr<BigPackageSet> packageSetForType(int type) const;
  // Each existing set, types 1 to 6.
  void enumeratePackageSets(const SetVisitor& visit) const;
  uint64_t dataPackageCount() const;
  uint64_t metaPackageCount() const;
  uint64_t totalPackageCount() const { return dataPackageCount() + metaPackageCount(); }
  uint64_t packageCounterForData(bool data) const { return data ? dataPackageCount() : metaPackageCount(); }
  int64_t dataSize() const { return int64_t(dataSize_); }
  int64_t metaSize() const { return int64_t(metaSize_); }
  int64_t totalSize() const { return dataSize() + metaSize(); }
  bool meta() const { return meta_ != 0; }
  void setMeta(bool meta) { meta_ = meta ? 1 : 0; }
  bool shared() const { return shared_ != 0; }
  void setShared(bool shared) { shared_ = shared ? 1 : 0; }
  // A shared part none of whose sets holds a package.
  bool trimmed() const;

  // Adds the package to the set of its type (made when needed) and its length to the
  // data or the metadata size. A type outside 1-6 raises "Bug".
  void addPackage(uint32_t number, uint64_t length, int type);
  // Drops the data set and counts no data bytes.
  void trim();

  // Equal sets pairwise (both absent counts as equal), sizes and meta; shared is not
  // compared.
  bool isEqual(const SlicePart& other) const;
  uint64_t hash() const;

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static void registerForKeyedCoding();

 private:
  friend class SaladRecipe<SlicePart>;
  static const SaladRecipe<SlicePart>& recipe();

  std::array<std::shared_ptr<BigPackageSet>, kLastType + 1> sets_;
  uint64_t dataSize_ = 0;
  uint64_t metaSize_ = 0;
  uint8_t meta_ = 0;
  uint8_t shared_ = 0;
};

}  // namespace kavrell
