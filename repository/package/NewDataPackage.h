// NewDataPackage: a data record being written (record type 1).
//
// The data is the caller's: it is neither copied nor owned, and must stay valid until
// the record has been written (a record copied from another data record keeps that
// record alive itself). At least 4 bytes that are all zero, or no data at all (an
// unallocated run), are written as flag 0x0040 and the u32 length; anything else as
// the bytes themselves. One thread builds and writes a record.
#pragma once

#include <cstdint>
#include <memory>

#include "repository/package/NewContentPackage.h"

namespace kavrell {

class NewDataPackage : public NewContentPackage {
 public:
  explicit NewDataPackage(std::shared_ptr<EnvelopeSink> sink);
  // The base copy, then flags 0x0140 cleared; under copying bit 0x008 the contents:
  // the length of an unallocated source, else the source's data and length.
  NewDataPackage(const ContentPackageInfo& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink);

  uint8_t type() const override { return kPackageTypeData; }

  virtual void setData(const uint8_t* data, uint64_t length);
  // A run of unallocated space: the length without data, flag 0x0100.
  void setUnallocatedLength(uint64_t length);
  const uint8_t* data() const { return data_; }
  uint64_t length() const { return length_; }

  // The header plus the larger of the length and 4 (only 4 without data).
  uint64_t sizeEstimate() const override;
  // The bytes, or flag 0x0040 and the u32 length. Raises "Bug" "data record zero run
  // too long" for a run that a u32 cannot hold.
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  const uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  // The record the data was copied from, kept while this one points into it.
  std::shared_ptr<const void> sourceKeepAlive_;
};

}  // namespace kavrell
