// FileSystemEventsBookmark: the position in a volume's file-system event history that a
// layer records, one per volume in the layer's session record: the volume's event
// UUID, the last event collected, the watched paths (relative to the volume's root,
// each ending with "/"), the watched paths whose changes the capture did not record,
// when the bookmark was made and since when the chain of histories it rests on has been
// relied on (the time of the last full scan). Linux keeps no persistent event history,
// so a capture here finds no usable history in a bookmark; the value is still read and
// written back unchanged, and bookmarks made elsewhere survive a rewrite of the record.
//
// Byte form (version 0, written when there are no ignored paths):
//   string volume UUID, u64 last event, date timestamp, date dependent date (eight 0xFF
//   bytes for none), string array of the watched paths.
// Version 1 (with ignored paths) starts with the string "A" and ends with the string
// array of the ignored paths. A reader that meets "A" first reads version 1.
//
// A small value: held by shared_ptr, changed by one thread while it is being made, then
// shared as const.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class FileSystemEventsBookmark : public ReadableContent, public WritableContent {
 public:
  // The first string of a version-1 record.
  static constexpr const char* kVersion1Marker = "A";

  // A bookmark made now (or at the given time); its dependent date is that same time.
  FileSystemEventsBookmark(std::string volumeUUID, uint64_t lastEvent, std::vector<std::string> paths,
                           PlistDate timestamp = std::chrono::system_clock::now());
  // Reads the byte form. A record without a volume UUID raises "Data" ".DataBad";
  // a record that runs out raises the reader's failure.
  explicit FileSystemEventsBookmark(ByteStreamReader& reader);

  const std::string& volumeUUID() const { return volumeUUID_; }
  uint64_t lastEvent() const { return lastEvent_; }
  const std::optional<PlistDate>& timestamp() const { return timestamp_; }
  const std::optional<PlistDate>& dependentDate() const { return dependentDate_; }
  void setDependentDate(std::optional<PlistDate> date) { dependentDate_ = date; }
  // Whether this layer's history rests on an earlier layer's: the dependent date is
  // not the timestamp (two missing dates count as equal).
  bool isDependent() const { return dependentDate_ != timestamp_; }
  // The watched paths; none (as distinct from empty) only when read so.
  const std::optional<std::vector<std::string>>& pathList() const { return pathList_; }
  std::vector<std::string> paths() const { return pathList_.value_or(std::vector<std::string>()); }
  const std::vector<std::string>& ignoredPaths() const { return ignoredPaths_; }
  void setIgnoredPaths(std::vector<std::string> paths) { ignoredPaths_ = std::move(paths); }

  // Whether every path of `paths` lies within some path of `within`: one that is "/" or
  // a prefix of it (the empty path covers everything). An empty `paths` is covered.
  static bool pathsContainsPaths(const std::vector<std::string>& within, const std::vector<std::string>& paths);
  // Whether the watched paths cover every one of the paths.
  bool containsAllPaths(const std::vector<std::string>& paths) const;
  // Whether this bookmark's history covers the path: it lies within the watched paths
  // and within none of the ignored ones.
  bool containsIgnoredPath(const std::string& path) const;
  using ConstRef = std::shared_ptr<const FileSystemEventsBookmark>;
  // The bookmark that stands for both when layers are merged: of the older one (O) and
  // the newer (N, by timestamp; `receiver` counts as older on a tie), N when each
  // covers the other's paths or only N covers O's, O when only O covers N's; otherwise
  // a new bookmark for O's paths and those of N's that O does not cover, with O's last
  // event and timestamp and the earlier dependent date, without ignored paths.
  // The new one takes the receiver's volume UUID.
  static ConstRef bookmarkCombinedWithBookmark(const ConstRef& receiver, const ConstRef& other);

  // 1 when there are ignored paths, else 0.
  uint8_t byteStreamVersion() const { return ignoredPaths_.empty() ? 0 : 1; }
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

 private:
  std::string volumeUUID_;
  uint64_t lastEvent_ = 0;
  std::optional<PlistDate> timestamp_;
  std::optional<PlistDate> dependentDate_;
  std::optional<std::vector<std::string>> pathList_;
  std::vector<std::string> ignoredPaths_;
};

}  // namespace kavrell
