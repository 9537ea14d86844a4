// CorrectionCodeStaging: writes a data file's companion files (page checksums and
// error-correction codes) for a new configuration beside the current ones, under names of
// their own, and names the renames that put them in place of the current ones.
//
// The staged files belong to a sparse placeholder "correction_staging.data" of the data
// file's length: the content of the new configuration derives every companion's name from
// it, while the data itself comes from the caller (read through the current codes). No
// staged name looks like a companion of the data file, so an open never takes a staged
// file for a code file, and the renames happen only in the archive's commit.
//
// Ownership and threads: a value object of the command's thread; the caller holds the
// archive's exclusive lock while it stages and commits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "repository/io/CorrectionLevels.h"
#include "repository/package/PromotionJournal.h"

namespace kavrell {

class CorrectedFileContent;

class CorrectionCodeStaging {
 public:
  static constexpr const char* kStagedDataName = "correction_staging.data";
  static constexpr const char* kStagedPrefix = "correction_staging";

  // For the data file `dataPath` (inside the package folder) and the new configuration.
  CorrectionCodeStaging(WBPathRef dataPath, CorrectionConfiguration configuration);
  ~CorrectionCodeStaging();
  CorrectionCodeStaging(const CorrectionCodeStaging&) = delete;
  CorrectionCodeStaging& operator=(const CorrectionCodeStaging&) = delete;

  // Removes every staged file an earlier run left in the folder (plain files only).
  static void removeLeftovers(const WBPathRef& folder);

  // Bytes of data per step of add(): whole stripes of the new configuration.
  uint64_t stepSize() const;
  // Makes the placeholder and empty companions and opens them for writing.
  void begin(uint64_t dataLength);
  // Checksums and codes of `length` bytes of data at `position` (a multiple of stepSize(),
  // steps in order; the last one may be short).
  void add(uint64_t position, const uint8_t* data, size_t length);
  // Syncs and closes the staged files and removes the placeholder.
  void complete();
  // Removes what was staged (after a failure); never raises.
  void discard() noexcept;

  // The commit's steps: each staged file moved over the companion it replaces, then each
  // companion of `current` (the data file's content as opened now) that the new set does
  // not have removed.
  std::vector<PromotionStep> promotionSteps(const WBFileContentRef& current) const;
  // The steps that remove every companion of `current` (codes removed altogether).
  static std::vector<PromotionStep> removalSteps(const WBFileContentRef& current);

 private:
  // Every companion path of the content, depth first (code files with their checksums).
  static std::vector<std::string> companionPaths(const WBFileContentRef& content);
  std::string stagedDataPath() const;

  WBPathRef dataPath_;
  CorrectionConfiguration configuration_;
  std::shared_ptr<CorrectedFileContent> staged_;
};

}  // namespace kavrell
