/*
 * Writes a data record either as its bytes or, for zeros and unallocated runs, as a bare 32-bit
 * length. The bytes are borrowed, not copied: whoever calls `setData` must keep them alive until
 * the envelope is made.
 */
#include "repository/package/NewDataPackage.h"

#include <algorithm>
#include <limits>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/package/DataPackage.h"

namespace kavrell {

NewDataPackage::NewDataPackage(std::shared_ptr<EnvelopeSink> sink) : NewContentPackage(std::move(sink)) {}

NewDataPackage::NewDataPackage(const ContentPackageInfo& source, uint32_t copying, std::shared_ptr<EnvelopeSink> sink)
    : NewContentPackage(source, copying, std::move(sink)) {
  // These flags describe the source's body. They are decided anew, by `setUnallocatedLength` or
  // when the record is written.
  clearFlags(kDataFlagZeros | kDataFlagUnallocated);
  if (!(copying & kCopyPackageContents)) return;
  if (source.hasFlags(kDataFlagUnallocated)) {
    if (const auto* read = dynamic_cast<const DataPackage*>(&source)) setUnallocatedLength(read->length());
    if (const auto* written = dynamic_cast<const NewDataPackage*>(&source)) setUnallocatedLength(written->length());
    return;
  }
  if (const auto* read = dynamic_cast<const DataPackage*>(&source)) {
    setData(read->data(), read->length());
    sourceKeepAlive_ = read->weak_from_this().lock();
  } else if (const auto* written = dynamic_cast<const NewDataPackage*>(&source)) {
    setData(written->data(), written->length());
    // Takes over the original owner of the bytes, so a copy of a copy does not depend on the
    // record in between.
    sourceKeepAlive_ = written->sourceKeepAlive_;
  }
}

void NewDataPackage::setData(const uint8_t* data, uint64_t length) {
  data_ = data;
  length_ = length;
}

void NewDataPackage::setUnallocatedLength(uint64_t length) {
  data_ = nullptr;
  length_ = length;
  setFlags(kDataFlagUnallocated);
}

uint64_t NewDataPackage::sizeEstimate() const {
  // Without data only the u32 length is written, however long the run.
  const uint64_t body = data_ ? std::max<uint64_t>(length_, 4) : 4;
  return NewContentPackage::sizeEstimate() + body;
}

void NewDataPackage::assembleContents(ByteStreamWriter& writer) {
  // Data under 4 bytes is written as it is, even when zero, because the length field would be no
  // shorter. Four zero bytes already become a run.
  if (data_ && (length_ < 4 || !BytesAreAllZero(data_, length_))) {
    NewContentPackage::assembleContents(writer);
    writer.writeBytes(data_, size_t(length_));
    return;
  }
  if (length_ > std::numeric_limits<uint32_t>::max()) {
    throw KLException(KLException::Bug, "data record zero run too long").setLength(length_).setPackageNumber(number());
  }
  // Must precede the base call, which writes the flags into the header.
  setFlags(kDataFlagZeros);
  NewContentPackage::assembleContents(writer);
  writer.writeUInt32(uint32_t(length_));
}

}  // namespace kavrell
