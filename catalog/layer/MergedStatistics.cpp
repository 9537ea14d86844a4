/*
 * Adds a merge date and a layer count to the base counters. Reading, writing and the size estimate
 * all put the base part first and must change together.
 */
#include "catalog/layer/MergedStatistics.h"

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

MergedStatistics::MergedStatistics(std::optional<PlistDate> mergeDate, uint32_t mergedLayers)
    : mergeDate_(mergeDate), mergedLayers_(mergedLayers) {}

// The caller has already consumed the type byte.
MergedStatistics::MergedStatistics(ByteStreamReader& reader, AfterTypeByte)
    : SessionStatistics(reader, AfterTypeByte{}, "MergedStatistics") {
  mergeDate_ = reader.readDate();
  mergedLayers_ = reader.readUInt32();
}

std::shared_ptr<SessionStatistics> MergedStatistics::copy() const { return std::make_shared<MergedStatistics>(*this); }

// The added part is 12 bytes: 8 for the date, 4 for the count.
uint64_t MergedStatistics::sizeEstimate() const { return SessionStatistics::sizeEstimate() + kUTCDateTimeBytes + 4; }

void MergedStatistics::assembleContents(ByteStreamWriter& writer) {
  SessionStatistics::assembleContents(writer);
  writer.writeDate(mergeDate_);
  writer.writeUInt32(mergedLayers_);
}

}  // namespace kavrell
