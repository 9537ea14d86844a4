// RepositoryReference: names an archive package (the ".varnia" folder) in a form that can
// be kept and sent between programs, also while the archive's volume is offline. Two
// kinds: by path (RepositoryPathReference) and by bookmark (RepositoryAliasReference).
// References are keyed-archivable under secure coding; the class names and keys are
// part of the stored format (see the kinds). The base encodes nothing.
//
// Resource values are those of the item at the reference's path: its path, its name
// (the localized name is the name itself here), and the name and UUID of its volume
// (the file system's label, else the mount point's last component). An item that
// cannot be reached has none.
//
// A reference is used by one thread at a time; held by std::shared_ptr.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/WBBookmarkPath.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

class RepositoryPackage;

class RepositoryReference : public PlistObject, public std::enable_shared_from_this<RepositoryReference> {
 public:
  using Ref = std::shared_ptr<RepositoryReference>;

  // Resource keys (the keys the bookmark data stores its values under).
  static constexpr const char* kPathKey = "NSURLPathKey";
  static constexpr const char* kNameKey = "NSURLNameKey";
  static constexpr const char* kLocalizedNameKey = "NSURLLocalizedNameKey";
  static constexpr const char* kVolumeNameKey = "NSURLVolumeNameKey";
  static constexpr const char* kVolumeLocalizedNameKey = "NSURLVolumeLocalizedNameKey";
  static constexpr const char* kVolumeUUIDStringKey = "NSURLVolumeUUIDStringKey";
  static constexpr const char* kRepositoryExtension = "varnia";

  ~RepositoryReference() override;

  // The file URL of the package folder; none when unknown.
  virtual std::optional<std::string> url() const;
  virtual std::optional<std::string> path() const;
  virtual std::optional<std::string> name() const;
  virtual std::optional<std::string> displayName() const;
  // A new bookmark path of url() storing the external file properties.
  virtual WBBookmarkPathRef bookmark() const;
  virtual bool refreshed() const { return false; }
  // The resource value for key when it is of that kind, else None.
  virtual PlistValue propertyForKey(const std::string& key, PlistValue::Kind kind) const;
  // A reference another process may use; the receiver unless it carries a security scope.
  virtual Ref makeSafeReference();
  bool isEqual(const PlistObject& other) const override;
  virtual size_t hash() const;
  // "<class>.<address>(<path>)".
  std::string description() const override;

  // The item at url() can be reached.
  bool reachable() const;
  // Reachable, a folder, and named with the archive extension.
  bool valid() const;
  std::optional<std::string> volumeName() const;
  std::optional<std::string> volumeDisplayName() const;
  std::optional<std::string> volumeUUID() const;
  // cachedRepUUID, else (for a valid reference) the UUID of the archive's status file,
  // kept once read.
  std::optional<std::string> repositoryUUID();
  const std::optional<std::string>& cachedRepUUID() const { return cachedRepUUID_; }
  void setCachedRepUUID(const std::optional<std::string>& uuid) { cachedRepUUID_ = uuid; }

  // The reference a keyed archive holds; "Data" when the archive is damaged or holds no
  // reference.
  static Ref unarchived(const PlistData& data);
  // Registers the archived classes of the references (idempotent).
  static void registerForKeyedCoding();

 protected:
  RepositoryReference() = default;

 private:
  std::optional<std::string> cachedRepUUID_;
};

// The resource value of the item at path for key; None when the item cannot be reached
// or has no such value.
PlistValue repositoryResourceValue(const std::string& path, const std::string& key);
// A path from a user made absolute against the current folder.
std::string absoluteRepositoryPath(const std::string& path);
// The name an archive is shown by when it has none of its own: its folder name without
// the extension (a name whose only "." starts it is kept whole).
std::string repositoryNameWithoutExtension(const std::string& name);

}  // namespace kavrell
