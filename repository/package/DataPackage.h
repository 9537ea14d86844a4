// DataPackage: a data record read back (record type 1). Its body is the block's bytes
// themselves, or, with flag 0x0040, the u32 length of a run of zeros (flag 0x0100
// too: unallocated space), optionally followed by the block's u64 rolling checksum.
//
// The bytes are never copied: data() points into the envelope content, kept valid by
// the reader's data resource, or, for a zero run, into one of the process-wide zero
// buffers (retainZeros/releaseZeros), taken when first asked for and given back
// with the record. The checksum is computed on first use and kept.
//
// Threads: a decoded record may be shared; the lazily made parts (zero buffer,
// checksum) are guarded by the record's own lock. The zero buffers are shared by all
// threads under one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "repository/package/ContentPackage.h"

namespace kavrell {

// True when every one of the length bytes is zero (eight bytes at a time).
bool BytesAreAllZero(const uint8_t* bytes, uint64_t length);

class DataPackage : public ContentPackage {
 public:
  // Sizes of the shared zero buffers; retainZeros refuses longer runs.
  static constexpr uint64_t kZeroBufferSizes[3] = {32768, 262144, 16777216};

  DataPackage() = default;
  ~DataPackage() override;

  uint8_t type() const override { return kPackageTypeData; }
  void initWithReader(ByteStreamReader& reader) override;

  // The number of bytes the record stands for.
  uint64_t length() const { return dataLength_; }
  // The bytes; for a zero run a shared zero buffer, taken on first use. A zero run
  // longer than the largest zero buffer raises "Data" "zero run too long".
  const uint8_t* data() const;
  // The rolling checksum of the data (of that many zeros for a zero run): the stored
  // value, or computed on first use and kept.
  uint64_t checksum() const;
  // The checksum when it is known without computing (stored or cached), else 0.
  uint64_t knownChecksum() const;

  bool isZeroRun() const { return hasFlags(kDataFlagZeros); }
  bool isUnallocated() const { return hasFlags(kDataFlagUnallocated); }

  // Whether the record's content equals the given bytes.
  bool equalsData(const uint8_t* bytes, uint64_t length) const;
  // Whether two records stand for the same content.
  bool equalsDataInPackage(const DataPackage& other) const;
  // Another data record with the same number and the same content.
  bool isEqual(const ContentPackage& other) const override;
  // The base hash exclusive-or the length.
  uint64_t hash() const override { return ContentPackage::hash() ^ dataLength_; }

  // A process-wide zero-filled buffer of at least length bytes: the smallest of
  // 32 KiB, 256 KiB and 16 MiB that fits, made on first use and counted. Longer runs
  // raise "Data" "zero run too long" with ".DataBad".
  static const uint8_t* retainZeros(uint64_t length);
  // Gives a buffer of retainZeros back; an unused buffer is freed about a second later
  // unless it is taken again. Null and unknown pointers are ignored.
  static void releaseZeros(const uint8_t* buffer);

 private:
  const uint8_t* dataPtr_ = nullptr;
  uint64_t dataLength_ = 0;
  std::shared_ptr<const void> dataResource_;
  mutable std::mutex lazyLock_;
  mutable const uint8_t* zeros_ = nullptr;
  mutable uint64_t checksum_ = 0;
};

}  // namespace kavrell
