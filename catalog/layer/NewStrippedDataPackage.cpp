/*
 * Keeps the checksum of the original data while zeros take the place of long data. The copying
 * constructor takes it from the source, setData swaps the bytes, and assembleContents appends it
 * after the base part.
 */
#include "catalog/layer/NewStrippedDataPackage.h"

#include "repository/io/ByteStreamWriter.h"
#include "repository/package/DataPackage.h"

namespace kavrell {

NewStrippedDataPackage::NewStrippedDataPackage(std::shared_ptr<EnvelopeSink> sink) : NewDataPackage(std::move(sink)) {}

NewStrippedDataPackage::NewStrippedDataPackage(const DataPackage& source, uint32_t copying,
                                               std::shared_ptr<EnvelopeSink> sink)
    : NewDataPackage(source, copying, std::move(sink)), checksum_(source.checksum()) {
  // The data record's copy set the data before this class could strip it.
  if (data()) setData(data(), length());
}

NewStrippedDataPackage::~NewStrippedDataPackage() { DataPackage::releaseZeros(zeros_); }

void NewStrippedDataPackage::setData(const uint8_t* data, uint64_t length) {
  if (data && length >= kShortestStripped) {
    // Retained before the old buffer is released, so setting the same zeros again never gives them
    // up in between.
    const uint8_t* zeros = DataPackage::retainZeros(length);
    DataPackage::releaseZeros(zeros_);
    zeros_ = zeros;
    data = zeros;
  }
  NewDataPackage::setData(data, length);
}

void NewStrippedDataPackage::assembleContents(ByteStreamWriter& writer) {
  NewDataPackage::assembleContents(writer);
  // Same threshold as in setData: 11 bytes get no checksum, 12 do.
  if (length() >= kShortestStripped) writer.writeUInt64(checksum_);
}

}  // namespace kavrell
