// NewRepositorySettings: what the new-archive panel hands to the document controller
// when the user confirmed it: where the archive goes, its error-correction level, and
// whether the user agreed to replace an item already at that place.
//
// The document controller deletes an existing item at `path` only when
// `replaceConfirmed` is set (and may still refuse, for an archive in use); an item that
// appeared after the panel closed is never replaced silently. A value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

struct NewRepositorySettings {
  // The key of the archive setting that selects the correction configuration.
  static constexpr const char* kCorrectionCodeLevelKey = "CorrectionCodeLevel";

  // Absolute path of the new archive (ends in ".varnia").
  std::string path;
  // 0 (no error-correction data) to 32.
  uint64_t correctionCodeLevel = 0;
  // An item existed at `path` when the panel was confirmed and the user chose to
  // replace it.
  bool replaceConfirmed = false;

  // The archive settings for the create command: none for level 0, otherwise
  // {"CorrectionCodeLevel": level}. The scheme is always the default one, so no scheme
  // entry is written.
  std::optional<PlistDictionary> settings() const;

  bool operator==(const NewRepositorySettings&) const = default;
};

}  // namespace kavrell
