// SessionStatistics: the counters a layer's session record carries (items, files and
// folders, their logical size, and the file and directory records written), and the
// base of the statistics kinds a command makes: CaptureStatistics (type 1),
// MergedStatistics (type 2) and RepairedStatistics (type 3).
//
// Stored form: u8 type, the base counters as a value salad, then what the kind adds.
// makeWithReader() reads the type byte and answers an object of that kind; the base
// itself (type 0) is never stored, and assembling one raises "Bug".
//
// Ownership and threads: held by shared_ptr. A command fills its statistics from one
// thread at a time (callers that count from several threads serialise); records read
// back are shared as const and not changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class SessionIdentifier;

class SessionStatistics : public ReadableContent, public WritableContent {
 public:
  // The type byte of each kind.
  enum Type : uint8_t {
    kTypeBase = 0,
    kTypeCapture = 1,
    kTypeMerged = 2,
    kTypeRepaired = 3,
  };

  SessionStatistics() = default;
  SessionStatistics(const SessionStatistics&) = default;
  SessionStatistics& operator=(const SessionStatistics&) = default;
  ~SessionStatistics() override = default;

  // Reads a stored statistics record: the type byte chooses the kind, which reads the
  // rest. An unknown type raises "Data" "invalid session statistics type" (".DataBad",
  // detail "Type").
  static std::shared_ptr<SessionStatistics> makeWithReader(ByteStreamReader& reader);

  // A copy of the same kind, for a record written again.
  virtual std::shared_ptr<SessionStatistics> copy() const;

  virtual uint8_t type() const { return kTypeBase; }
  // When the layer was made: none for the base.
  virtual std::optional<PlistDate> sessionDate() const { return std::nullopt; }
  // How many captured layers the layer stands for: 0 for the base.
  virtual uint64_t layerCount() const { return 0; }
  // The position of a layer among layers: its session number.
  virtual uint32_t orderForSession(const SessionIdentifier& session) const;

  uint32_t items() const { return itemCount_; }
  int64_t size() const { return int64_t(logicalData_); }

  uint32_t itemCount() const { return itemCount_; }
  void setItemCount(uint32_t count) { itemCount_ = count; }
  uint32_t fileCount() const { return fileCount_; }
  void setFileCount(uint32_t count) { fileCount_ = count; }
  uint32_t directoryCount() const { return directoryCount_; }
  void setDirectoryCount(uint32_t count) { directoryCount_ = count; }
  int64_t logicalData() const { return int64_t(logicalData_); }
  void setLogicalData(int64_t bytes) { logicalData_ = uint64_t(bytes); }
  uint32_t filePackageCount() const { return filePackageCount_; }
  void setFilePackageCount(uint32_t count) { filePackageCount_ = count; }
  uint32_t directoryPackageCount() const { return directoryPackageCount_; }
  void setDirectoryPackageCount(uint32_t count) { directoryPackageCount_ = count; }

  // Adds the other's six base counters to these (32-bit counters wrap).
  void add(const SessionStatistics& other);
  // Subtracts the other's base counters, stopping at 0: a counter smaller than the
  // other's becomes 0, and so does a logical size whose difference is not positive.
  void subtract(const SessionStatistics& other);

  // The type byte and the base salad; kinds add their part after it.
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

 protected:
  // Tags the constructors of the kinds that read the stored form after its type byte.
  struct AfterTypeByte {};
  // Reads the base salad. An ingredient the recipe lacks is logged ("unrecognized
  // session statistics", with the kind's class name) and the rest of the salad skipped.
  SessionStatistics(ByteStreamReader& reader, AfterTypeByte, const char* className);

 private:
  uint32_t itemCount_ = 0;
  uint32_t fileCount_ = 0;
  uint32_t directoryCount_ = 0;
  uint64_t logicalData_ = 0;
  uint32_t filePackageCount_ = 0;
  uint32_t directoryPackageCount_ = 0;

  static const SaladRecipe<SessionStatistics>& baseRecipe();
};

}  // namespace kavrell
