/*
 * Answers questions about an archive package from the item on disk that url() names, and restores
 * references from keyed archives. The name and volume getters go through textProperty to
 * propertyForKey, which turns url() into a path and has repositoryResourceValue look up the value.
 * Since url() is virtual, a subclass that overrides it alone gives all these getters an item to
 * work on; the base has no URL and so no values. Values are looked up anew at each call, and only
 * the archive's UUID is kept.
 */
#include "repository/package/RepositoryReference.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/PropertyList.h"
#include "platform/Volumes.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {

namespace {

// File names are bytes and need not be text. One that fails the test is carried as data with the
// same bytes, and propertyForKey turns it back into a string on request.
PlistValue textOrBytes(const std::string& text) {
  if (isPropertyListText(text)) return PlistValue(text);
  return PlistValue(PlistData(text.begin(), text.end()));
}

std::optional<std::string> realPathOf(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it must be freed here once
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::optional<std::string> textProperty(const RepositoryReference& reference, const char* key) {
  PlistValue value = reference.propertyForKey(key, PlistValue::Kind::String);
  if (const std::string* text = value.string()) return *text;
  return std::nullopt;
}

}  // namespace

std::string absoluteRepositoryPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it grows from 4096 to 8192 and on until the folder
  // fits. Any other error, such as a current folder that was removed, is thrown.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw KLException(KLException::IO, "cannot find current folder").setPOSIXErr(errno, "getcwd");
    buffer.resize(buffer.size() * 2);
  }
  // An empty path stands for the current folder itself.
  return path.empty() ? std::string(buffer.data()) : WBNewCPath(buffer.data(), path);
}

std::string repositoryNameWithoutExtension(const std::string& name) {
  // Only the last "." counts: "Home.old.varnia" gives "Home.old". For ".varnia" a cut at 0 would
  // leave no name at all.
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

PlistValue repositoryResourceValue(const std::string& path, const std::string& key) {
  struct stat info {};
  // This check comes before the keys are looked at, so even the path and name, which are taken
  // from the string alone, are None for an item that is gone. stat follows links: a link to a
  // missing target has no values either.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return PlistValue();
  using R = RepositoryReference;
  if (key == R::kPathKey) return textOrBytes(path);
  if (key == R::kNameKey || key == R::kLocalizedNameKey) return textOrBytes(WBDupBasename(path));
  if (key != R::kVolumeNameKey && key != R::kVolumeLocalizedNameKey && key != R::kVolumeUUIDStringKey)
    return PlistValue();
  // The mount is looked up by the resolved path, because a link on the way may lead to another
  // volume than the path as written suggests.
  auto real = realPathOf(path);
  std::vector<MountEntry> mounts;
  const MountEntry* mount = real && readMountInfo(mounts) ? mountForPath(mounts, *real) : nullptr;
  if (!mount) return PlistValue();
  VolumeIdentity identity = volumeIdentity(mount->source);
  if (key == R::kVolumeUUIDStringKey) return identity.uuid.empty() ? PlistValue() : PlistValue(identity.uuid);
  // A volume without a label is named by its mount point: one mounted at "/media/Backup" answers
  // "Backup".
  return textOrBytes(!identity.label.empty() ? identity.label : WBDupBasename(mount->mountPoint));
}

RepositoryReference::~RepositoryReference() = default;

std::optional<std::string> RepositoryReference::url() const { return std::nullopt; }

std::optional<std::string> RepositoryReference::path() const {
  return textProperty(*this, kPathKey);
}

std::optional<std::string> RepositoryReference::name() const {
  return textProperty(*this, kNameKey);
}

std::optional<std::string> RepositoryReference::displayName() const {
  return textProperty(*this, kLocalizedNameKey);
}

WBBookmarkPathRef RepositoryReference::bookmark() const {
  auto location = url();
  if (!location) return nullptr;
  return WBBookmarkPath::makeWithURL(*location, WBBookmarkPath::externalFileProperties());
}

PlistValue RepositoryReference::propertyForKey(const std::string& key, PlistValue::Kind kind) const {
  auto location = url();
  WBPathRef item = location ? WBPath::pathWithURL(*location) : nullptr;
  if (!item) return PlistValue();
  PlistValue value = repositoryResourceValue(item->path(), key);
  // Names that are not text (raw bytes) answer as text when text is asked for.
  if (kind == PlistValue::Kind::String && value.data()) return PlistValue(std::string(value.data()->begin(), value.data()->end()));
  // No other kinds are converted: asking for data where the value is a string gives None.
  return value.kind() == kind ? value : PlistValue();
}

// The object must already be held by a shared_ptr; otherwise shared_from_this throws
// std::bad_weak_ptr.
RepositoryReference::Ref RepositoryReference::makeSafeReference() { return shared_from_this(); }

bool RepositoryReference::isEqual(const PlistObject& other) const {
  auto reference = dynamic_cast<const RepositoryReference*>(&other);
  // Two references without a URL are equal here, unlike in the path kind.
  return reference && url() == reference->url();
}

// Rests on url() alone, as the base isEqual does, so references that are equal there have the same
// hash.
size_t RepositoryReference::hash() const { return std::hash<std::string>{}(url().value_or(std::string())); }

std::string RepositoryReference::description() const {
  char address[32];
  snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return className() + "." + address + "(" + path().value_or("(null)") + ")";
}

bool RepositoryReference::reachable() const {
  auto location = url();
  WBPathRef item = location ? WBPath::pathWithURL(*location) : nullptr;
  return item && item->exists();
}

bool RepositoryReference::valid() const {
  if (!reachable()) return false;
  auto location = url();
  WBPathRef item = location ? WBPath::pathWithURL(*location) : nullptr;
  struct stat info {};
  // reachable() is content with a plain file, so the folder test is made here. A link to a folder
  // passes, as stat follows it.
  if (!item || ::stat(item->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  auto itemName = name();
  return itemName && WBPath::pathWithPath("/" + *itemName)->extension() == kRepositoryExtension;
}

std::optional<std::string> RepositoryReference::volumeName() const {
  return textProperty(*this, kVolumeNameKey);
}

std::optional<std::string> RepositoryReference::volumeDisplayName() const {
  return textProperty(*this, kVolumeLocalizedNameKey);
}

std::optional<std::string> RepositoryReference::volumeUUID() const {
  return textProperty(*this, kVolumeUUIDStringKey);
}

std::optional<std::string> RepositoryReference::repositoryUUID() {
  if (cachedRepUUID_) return cachedRepUUID_;
  // Finding nothing is not remembered, so an archive that gets its status later is read at the
  // next call. A UUID once found stays even if the file changes or goes; setCachedRepUUID with
  // none makes the next call read again.
  if (valid()) cachedRepUUID_ = RepositoryStatus::storedUUIDForRepositoryURL(url());
  return cachedRepUUID_;
}

RepositoryReference::Ref RepositoryReference::unarchived(const PlistData& data) {
  registerForKeyedCoding();
  // The older path class name has to be listed beside the current one, or archives that carry it
  // would be refused.
  const KeyedUnarchiver::ClassSet allowed{RepositoryPathReference::kArchivedClassName,
                                          RepositoryPathReference::kLegacyArchivedClassName,
                                          RepositoryAliasReference::kArchivedClassName,
                                          RepositoryAliasReference::kBookmarkPathClassName};
  PlistValue root = KeyedUnarchiver::unarchivedValue(data, allowed);
  const PlistObjectRef* object = root.object();
  auto reference = object ? std::dynamic_pointer_cast<const RepositoryReference>(*object) : nullptr;
  // A root that is not an object and an object that is not a reference both end here, with the
  // same "Data" error.
  if (!reference) throw KLException(KLException::Data, "archive holds no archive reference").setFlag(".DataBad");
  return std::const_pointer_cast<RepositoryReference>(reference);
}

void RepositoryReference::registerForKeyedCoding() {
  // Calls that come in while the first is still registering wait for it, so none goes on with a
  // half-filled registry.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<std::string> base{"RepositoryReference", "NSObject"};
    registerArchivedClass(RepositoryPathReference::kArchivedClassName, base, RepositoryPathReference::decode);
    // The older name shares the decoder of the current one. The object it makes answers the
    // current className(), so archiving it again stores the current name.
    registerArchivedClass(RepositoryPathReference::kLegacyArchivedClassName,
                          {RepositoryPathReference::kArchivedClassName, "RepositoryReference", "NSObject"},
                          RepositoryPathReference::decode);
    registerArchivedClass(RepositoryAliasReference::kArchivedClassName, base, RepositoryAliasReference::decode);
    // Other code may have registered this class already; the check leaves that registration in
    // place.
    if (!isArchivedClassRegistered(RepositoryAliasReference::kBookmarkPathClassName))
      registerArchivedClass(RepositoryAliasReference::kBookmarkPathClassName, {"WBPath", "NSObject"},
                            RepositoryAliasReference::decodeBookmarkPath);
  });
}

}  // namespace kavrell
