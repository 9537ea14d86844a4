// RepositoryAliasReference: an archive reference by a bookmark of the package folder
// (WBBookmarkPath, storing the external file properties), so the archive is found again
// after a rename in its folder and its names stay known while it cannot be reached.
// Keyed form: class "RepositoryAliasReference", key "bookmark" (the bookmark path's own
// keyed form, class "WBBookmarkPath"; raw bookmark data is accepted when decoding). Old
// alias records under "alias" have no form on this system: a reference holding only one
// does not decode.
#pragma once

#include "repository/package/RepositoryReference.h"

namespace kavrell {

class RepositoryAliasReference : public RepositoryReference {
 public:
  using Ref = std::shared_ptr<RepositoryAliasReference>;
  static constexpr const char* kArchivedClassName = "RepositoryAliasReference";
  static constexpr const char* kBookmarkPathClassName = "WBBookmarkPath";

  // Each answers null for no URL or path, and when no bookmark can be made.
  static Ref referenceToURL(const std::optional<std::string>& fileURL);
  static Ref referenceToPath(const std::optional<std::string>& path);
  static Ref referenceToRepository(const RepositoryPackage& repository);
  // Null for null.
  static Ref makeWithBookmark(WBBookmarkPathRef bookmark);
  static Ref makeWithRepositoryURL(const std::optional<std::string>& fileURL) { return referenceToURL(fileURL); }

  const WBBookmarkPathRef& bookmarkPath() const { return bookmarkPath_; }
  // Made from an old alias record (never, on this system).
  bool legacyAlias() const { return legacyAlias_; }

  // Resolves the bookmark (no resolution here shows an interface or mounts a volume),
  // refreshes it and answers its URL; none when it does not resolve.
  std::optional<std::string> resolveWithUI(bool withInterface, bool mountingVolumes);
  static uint64_t resolutionOptions(bool withInterface, bool mountingVolumes);

  std::optional<std::string> url() const override;
  std::optional<std::string> path() const override;
  std::optional<std::string> name() const override;
  std::optional<std::string> displayName() const override;
  WBBookmarkPathRef bookmark() const override { return bookmarkPath_; }
  bool refreshed() const override;
  // While the bookmark resolves, the live value; otherwise the value stored with it.
  PlistValue propertyForKey(const std::string& key, PlistValue::Kind kind) const override;
  RepositoryReference::Ref makeSafeReference() override;
  bool isEqual(const PlistObject& other) const override;

  std::string className() const override { return kArchivedClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  // The bookmark path as an archived object, and back (registered with the references).
  static PlistValue archivedBookmarkPath(const WBBookmarkPathRef& bookmark);
  static PlistObjectRef decodeBookmarkPath(KeyedUnarchiver& coder);
  // The bookmark path of an archived one; null for any other value.
  static WBBookmarkPathRef bookmarkPathOfArchived(const PlistValue& archived);

  struct Private {};
  RepositoryAliasReference(Private, WBBookmarkPathRef bookmark, bool legacyAlias);

 private:
  WBBookmarkPathRef bookmarkPath_;
  bool legacyAlias_ = false;
};

}  // namespace kavrell
