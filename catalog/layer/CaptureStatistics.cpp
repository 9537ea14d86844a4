/*
 * Reads, writes and sizes the capture part of a statistics record, which follows the base part.
 * One salad recipe drives all three, so the counters' stored layout is stated once. The two dates
 * lie outside the recipe and must be read in the order they are written, start before end.
 */
#include "catalog/layer/CaptureStatistics.h"

#include <chrono>

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {

const SaladRecipe<CaptureStatistics>& CaptureStatistics::captureRecipe() {
  static const SaladRecipe<CaptureStatistics> recipe(
      "CaptureStatistics", {
                               saladValue<kValueUInt32, &CaptureStatistics::iconCount_>(2),
                               saladValue<kValueUInt64, &CaptureStatistics::physicalData_>(2),
                               saladValue<kValueUInt64, &CaptureStatistics::duplicateData_>(2),
                               saladValue<kValueUInt32, &CaptureStatistics::fileFailures_>(3),
                               saladValue<kValueUInt32, &CaptureStatistics::directoryFailures_>(3),
                               saladValue<kValueUInt32, &CaptureStatistics::itemsIgnored_>(5),
                           });
  return recipe;
}

CaptureStatistics::CaptureStatistics() : CaptureStatistics(std::chrono::system_clock::now()) {}

CaptureStatistics::CaptureStatistics(PlistDate startTime) : startTime_(startTime) {}

CaptureStatistics::CaptureStatistics(ByteStreamReader& reader, AfterTypeByte)
    : SessionStatistics(reader, AfterTypeByte{}, "CaptureStatistics") {
  startTime_ = reader.readDate();
  endTime_ = reader.readDate();
  reader.readValueSalad<CaptureStatistics>(*this, captureRecipe());
}

std::shared_ptr<SessionStatistics> CaptureStatistics::copy() const {
  return std::make_shared<CaptureStatistics>(*this);
}

void CaptureStatistics::setEndTime() { endTime_ = std::chrono::system_clock::now(); }

double CaptureStatistics::elapsedTime() const {
  if (!startTime_ || !endTime_) return 0;
  // Fractional seconds between two wall-clock times, so the result is negative when the end lies
  // before the start.
  return std::chrono::duration<double>(*endTime_ - *startTime_).count();
}

uint64_t CaptureStatistics::sizeEstimate() const {
  // Both dates count in full even when missing, because an absent date still takes its 8 bytes.
  return SessionStatistics::sizeEstimate() + ByteStreamWriter::estimateValueSalad<CaptureStatistics>(*this, captureRecipe()) +
         2 * kUTCDateTimeBytes;
}

void CaptureStatistics::assembleContents(ByteStreamWriter& writer) {
  // The time of the first write is kept as the end, so writing again stores the same date, and
  // elapsedTime() no longer answers 0 if a start is known.
  if (!endTime_) setEndTime();
  SessionStatistics::assembleContents(writer);
  writer.writeDate(startTime_);
  writer.writeDate(endTime_);
  writer.writeValueSalad<CaptureStatistics>(*this, captureRecipe());
}

}  // namespace kavrell
