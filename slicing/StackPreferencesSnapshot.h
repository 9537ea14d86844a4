// StackPreferencesSnapshot: the settings of an archive and of one of its stacks, as a
// stack carries them ("prefs.plist" at the container's root) so that an archive rebuilt
// from the stack gets its settings back.
//
// Snapshot dictionary: "repPrefs" the archive's settings as stored, without those that
// belong to the archive itself (its error-correction settings) and without its compact
// position; "stackPrefs" the configuration's user settings (userPrefsKeys); "repPath"
// the archive package's path.
//
// A snapshot comes from outside the archive (a container anyone may have written), so
// applying one takes only the archive settings this program knows, each of its type,
// and only the configuration's user settings, each type-checked; everything else is
// logged and left out. The archive keeps its own error-correction settings and compact
// position.
//
// Ownership and threads: holds the archive and the configuration it was made with; the
// caller's thread, with the archive open.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {

class RepositoryPackage;
class RepositoryReference;

class StackPreferencesSnapshot {
 public:
  static constexpr const char* kRepositoryPrefsKey = "repPrefs";
  static constexpr const char* kStackPrefsKey = "stackPrefs";
  static constexpr const char* kRepositoryPathKey = "repPath";

  StackPreferencesSnapshot(std::shared_ptr<RepositoryPackage> repository, StackConfiguration::Ref configuration);

  // The snapshot of the archive's current settings and the configuration.
  PlistDictionary state() const;
  // Applies a snapshot: replaces the archive's settings by the snapshot's known ones
  // (keeping the archive's own), sets the configuration's user settings it carries, and
  // saves the configuration (raising its revision) when the configuration has a file.
  void setState(const PlistDictionary& snapshot);

  // A path reference to the archive named by the snapshot; nullptr without "repPath".
  static std::shared_ptr<RepositoryReference> repositoryRefFromState(const PlistDictionary& snapshot);

  // Whether a stored archive setting of that key and value may be taken from a snapshot.
  static bool acceptsRepositorySetting(const std::string& key, const PlistValue& value);

 private:
  std::shared_ptr<RepositoryPackage> repository_;
  StackConfiguration::Ref configuration_;
};

}  // namespace kavrell
