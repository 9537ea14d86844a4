// WBBookmarkPath: a path object that keeps bookmark data of its item so the item can be
// found again after it was renamed, or from another process. This system has no
// platform bookmarks; the bookmark data is a binary property list of our own that
// records the path, the item's identity (device and inode, plus the volume's UUID when
// it can be read) and the resource values asked for (path, name, volume name and UUID).
// Resolution finds the item at its path when the identity still matches, else by its
// inode among the entries of its former folder (a rename in place), else the item now at
// the path; anything but the first is reported as stale. Items moved to another folder
// are not found. Security scope is only recorded (access here is never scoped).
// Shared between threads as std::shared_ptr; resolution runs under the path lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBPath.h"

namespace kavrell {

class WBBookmarkPath;
using WBBookmarkPathRef = std::shared_ptr<WBBookmarkPath>;

class WBBookmarkPath : public WBPath {
 public:
  static constexpr uint64_t kResolutionWithoutUIAndMounting = 0x300;
  static constexpr uint64_t kCreationWithSecurityScope = 0x800;
  static constexpr uint64_t kCreationWithoutImplicitSecurityScope = 0x20000000;

  static const std::vector<std::string>& minimumLocalProperties();
  static const std::vector<std::string>& externalFileProperties();

  WBBookmarkPath(Private, std::string cPath);

  // From bookmark data (and its unscoped form for a security-scoped path); nullptr when
  // the data stores no path and cannot be resolved.
  static WBBookmarkPathRef makeWithBookmark(const PlistData& bookmark, const std::optional<PlistData>& safe,
                                            uint64_t resolutionOptions = kResolutionWithoutUIAndMounting);
  // From an item: the bookmark is made at once (an item that cannot be bookmarked
  // leaves the data empty until the next refresh).
  static WBBookmarkPathRef makeWithPath(const std::string& path,
                                        const std::vector<std::string>& properties = minimumLocalProperties());
  static WBBookmarkPathRef makeWithPathObject(const WBPath& path,
                                              const std::vector<std::string>& properties = minimumLocalProperties());
  // nullptr when the text is not a file URL.
  static WBBookmarkPathRef makeWithURL(const std::string& url,
                                       const std::vector<std::string>& properties = minimumLocalProperties());
  static WBBookmarkPathRef makeWithSecurityScopedURL(const std::string& url);
  static WBBookmarkPathRef makeWithURL(const std::string& url, uint64_t creationOptions,
                                       const std::vector<std::string>& properties);

  WBBookmarkPathRef makeUnsecuredPath();
  // The bookmark data, made first when there is none (empty when that fails).
  PlistData data();
  std::optional<PlistData> safeData() const;
  // A resource value stored in the bookmark data, read without resolving.
  PlistValue bookmarkPropertyForKey(const std::string& key) const;
  std::string displayName() const;

  const std::string& cPath() const override;
  const std::string& cPath_nonblocking() const override;
  WBPathRef copy() const override;

  bool resolveQuietly();
  bool resolveWithOptions(uint64_t options);
  // Makes new bookmark data when there is none or the last resolution was stale.
  bool refresh();

  bool isEqual(const WBPath& other) const;
  size_t hash() const;
  std::string description() const;

  std::vector<std::string> creationProperties() const;
  void setCreationProperties(const std::vector<std::string>& properties);
  uint64_t creationOptions() const { return creationOptions_; }
  bool securityScoped() const { return securityScoped_; }
  bool resolved() const { return resolved_; }
  bool stale() const { return stale_; }
  bool refreshed() const { return refreshed_; }

  // Keyed form: "bookmark", "safe", "path", "secure", "props". Encoding clears refreshed.
  PlistDictionary encode();
  // Throws "Data" "cannot decode bookmark path" when neither bookmark nor path is stored.
  static WBBookmarkPathRef decode(const PlistDictionary& coded);

 private:
  bool resolveLocked(uint64_t options) const;
  void adoptPath(const std::string& path) const;

  mutable PlistData bookmarkData_;
  std::optional<PlistData> safeData_;
  uint64_t deferredOptions_ = kResolutionWithoutUIAndMounting;
  bool securityScoped_ = false;
  mutable bool resolved_ = false;
  mutable bool stale_ = false;
  mutable bool refreshed_ = false;
  mutable std::mutex propertiesLock_;
  std::vector<std::string> creationProperties_;
  uint64_t creationOptions_ = 0;
};

// The bookmark data itself.
namespace bookmarkdata {
// Data for the item at path, storing the named resource values; raises "IO" when the
// item cannot be examined.
PlistData make(const std::string& path, const std::vector<std::string>& properties, uint64_t options);
// The stored resource values; empty for data that is not a bookmark.
PlistDictionary storedProperties(const PlistData& data);
struct Resolution {
  std::string path;
  bool stale = false;
};
std::optional<Resolution> resolve(const PlistData& data);
}  // namespace bookmarkdata

}  // namespace kavrell
