// CaptureStatistics (statistics type 1): the statistics of a layer made by a capture,
// and the counts that a restore or recall keeps of its own run. Besides the base
// counters it holds when the run started and ended, the icons stored, the bytes of new
// and of duplicate data, the files and folders that failed and the items left out.
//
// Stored form after the base part: the start and end dates (8 bytes each, all 0xFF for
// none), then the capture counters as a value salad.
//
// Ownership and threads: as SessionStatistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "catalog/layer/SessionStatistics.h"

namespace kavrell {

class CaptureStatistics : public SessionStatistics {
 public:
  // Statistics of a run that starts now (or at the given time).
  CaptureStatistics();
  explicit CaptureStatistics(PlistDate startTime);
  // Reads the stored form after its type byte (see SessionStatistics::makeWithReader).
  CaptureStatistics(ByteStreamReader& reader, AfterTypeByte);

  std::shared_ptr<SessionStatistics> copy() const override;
  uint8_t type() const override { return kTypeCapture; }
  // The end time.
  std::optional<PlistDate> sessionDate() const override { return endTime_; }
  uint64_t layerCount() const override { return 1; }

  const std::optional<PlistDate>& startTime() const { return startTime_; }
  const std::optional<PlistDate>& endTime() const { return endTime_; }
  // The run ends now (or at the given time).
  void setEndTime();
  void setEndTime(std::optional<PlistDate> time) { endTime_ = time; }
  // Seconds from start to end; 0 while either is missing.
  double elapsedTime() const;

  uint32_t iconCount() const { return iconCount_; }
  void setIconCount(uint32_t count) { iconCount_ = count; }
  int64_t physicalData() const { return int64_t(physicalData_); }
  void setPhysicalData(int64_t bytes) { physicalData_ = uint64_t(bytes); }
  int64_t duplicateData() const { return int64_t(duplicateData_); }
  void setDuplicateData(int64_t bytes) { duplicateData_ = uint64_t(bytes); }
  uint32_t fileFailures() const { return fileFailures_; }
  void setFileFailures(uint32_t count) { fileFailures_ = count; }
  uint32_t directoryFailures() const { return directoryFailures_; }
  void setDirectoryFailures(uint32_t count) { directoryFailures_ = count; }
  uint32_t itemsIgnored() const { return itemsIgnored_; }
  void setItemsIgnored(uint32_t count) { itemsIgnored_ = count; }

  // The base estimate, the capture salad's and the two dates.
  uint64_t sizeEstimate() const override;
  // Sets the end time to now when none was set, then writes the stored form.
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  static const SaladRecipe<CaptureStatistics>& captureRecipe();

  std::optional<PlistDate> startTime_;
  std::optional<PlistDate> endTime_;
  uint32_t iconCount_ = 0;
  uint64_t physicalData_ = 0;
  uint64_t duplicateData_ = 0;
  uint32_t fileFailures_ = 0;
  uint32_t directoryFailures_ = 0;
  uint32_t itemsIgnored_ = 0;
};

}  // namespace kavrell
