// NewStrippedDataPackage: a data record written without its data, keeping the identity
// of a damaged data record: its number, its length and its rolling checksum (so the
// data hash still finds it). Data of 12 bytes or more is replaced by a shared zero
// buffer and written as flag 0x0040, the u32 length and the u64 checksum; shorter data
// is kept and written as it is.
//
// Ownership and threads: as NewDataPackage; it holds its zero buffer until destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/package/NewDataPackage.h"

namespace kavrell {

class DataPackage;

class NewStrippedDataPackage : public NewDataPackage {
 public:
  // Data this long or longer is stripped.
  static constexpr uint64_t kShortestStripped = 12;

  explicit NewStrippedDataPackage(std::shared_ptr<EnvelopeSink> sink);
  // The data record's copy, keeping the source's checksum.
  NewStrippedDataPackage(const DataPackage& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);
  ~NewStrippedDataPackage() override;

  void setData(const uint8_t* data, uint64_t length) override;
  uint64_t checksum() const { return checksum_; }
  void setChecksum(uint64_t checksum) { checksum_ = checksum; }

  uint64_t sizeEstimate() const override { return NewDataPackage::sizeEstimate() + 8; }
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  uint64_t checksum_ = 0;
  const uint8_t* zeros_ = nullptr;
};

}  // namespace kavrell
