/*
 * Refers to a repository package through a bookmark of its folder and answers URL, path, names and
 * properties from that bookmark. referenceToRepository goes through referenceToPath to
 * referenceToURL, which makes the path absolute, builds the bookmark and hands it to
 * makeWithBookmark. The name and property queries call cPath() first, because that resolves the
 * bookmark, and only then read from it. In keyed archives the bookmark travels inside an
 * ArchivedBookmarkPath: encodeWithCoder wraps it, decodeBookmarkPath rebuilds the wrapper from its
 * keys, and decode takes the bookmark out again.
 */
#include "repository/package/RepositoryAliasReference.h"

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

constexpr uint64_t kResolutionWithoutUI = 0x100;
constexpr uint64_t kResolutionWithoutMounting = 0x200;

// The bookmark path inside a keyed archive: the keys of its own keyed form.
class ArchivedBookmarkPath : public PlistObject {
 public:
  explicit ArchivedBookmarkPath(WBBookmarkPathRef path) : path_(std::move(path)) {}
  std::string className() const override { return RepositoryAliasReference::kBookmarkPathClassName; }
  std::string description() const override { return path_->description(); }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    // The keys come from the bookmark path's own encode(). "secure" is written as a bool because
    // decodeBookmarkPath reads it back with decodeBool; the other values are written as objects.
    for (const auto& [key, value] : path_->encode()) {
      if (key == "secure") coder.encodeBool(value.boolValue(), key);
      else coder.encodeObject(value, key);
    }
  }
  bool isEqual(const PlistObject& other) const override {
    auto archived = dynamic_cast<const ArchivedBookmarkPath*>(&other);
    return archived && path_->isEqual(*archived->path_);
  }
  const WBBookmarkPathRef& path() const { return path_; }

 private:
  WBBookmarkPathRef path_;
};

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// A bookmark path taken from outside must name an absolute path.
WBBookmarkPathRef absoluteOnly(WBBookmarkPathRef path) {
  // Null passes through as null, so callers can wrap a factory call directly and test the result
  // once.
  return path && isAbsolute(path->cPath()) ? path : nullptr;
}

}  // namespace

RepositoryAliasReference::RepositoryAliasReference(Private, WBBookmarkPathRef bookmark, bool legacyAlias)
    : bookmarkPath_(std::move(bookmark)), legacyAlias_(legacyAlias) {}

RepositoryAliasReference::Ref RepositoryAliasReference::makeWithBookmark(WBBookmarkPathRef bookmark) {
  if (!bookmark) return nullptr;
  return std::make_shared<RepositoryAliasReference>(Private{}, std::move(bookmark), false);
}

RepositoryAliasReference::Ref RepositoryAliasReference::referenceToURL(const std::optional<std::string>& fileURL) {
  WBPathRef item = fileURL ? WBPath::pathWithURL(*fileURL) : nullptr;
  if (!item) return nullptr;
  // The path is made absolute before the bookmark is built, so a relative item does not depend on
  // the working directory later on.
  auto bookmark = WBBookmarkPath::makeWithURL(WBPath::pathWithPath(absoluteRepositoryPath(item->path()))->url(),
                                              WBBookmarkPath::externalFileProperties());
  // An item that cannot be bookmarked (it is not there) gives no reference.
  if (!bookmark || bookmark->data().empty()) return nullptr;
  return makeWithBookmark(bookmark);
}

RepositoryAliasReference::Ref RepositoryAliasReference::referenceToPath(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  // Goes by way of a URL so that both entry points share the bookmark checks in referenceToURL.
  return referenceToURL(WBPath::pathWithPath(absoluteRepositoryPath(*path))->url());
}

RepositoryAliasReference::Ref RepositoryAliasReference::referenceToRepository(const RepositoryPackage& repository) {
  return referenceToPath(repository.completePath());
}

uint64_t RepositoryAliasReference::resolutionOptions(bool withInterface, bool mountingVolumes) {
  // The bits forbid something, so each is set when its flag is false: (false, false) gives 0x100 |
  // 0x200 = 0x300, (true, false) gives 0x200, and (true, true) gives 0.
  return (withInterface ? 0 : kResolutionWithoutUI) | (mountingVolumes ? 0 : kResolutionWithoutMounting);
}

std::optional<std::string> RepositoryAliasReference::resolveWithUI(bool withInterface, bool mountingVolumes) {
  if (!bookmarkPath_->resolveWithOptions(resolutionOptions(withInterface, mountingVolumes))) return std::nullopt;
  // Refreshing comes before url() so that the URL returned is read from the refreshed bookmark.
  bookmarkPath_->refresh();
  return bookmarkPath_->url();
}

std::optional<std::string> RepositoryAliasReference::url() const { return bookmarkPath_->url(); }
std::optional<std::string> RepositoryAliasReference::path() const { return bookmarkPath_->path(); }

std::optional<std::string> RepositoryAliasReference::name() const {
  bookmarkPath_->cPath();  // resolves first, so the name is the item's present one
  return bookmarkPath_->name();
}

std::optional<std::string> RepositoryAliasReference::displayName() const {
  bookmarkPath_->cPath();
  return bookmarkPath_->displayName();
}

bool RepositoryAliasReference::refreshed() const { return bookmarkPath_->refreshed(); }

PlistValue RepositoryAliasReference::propertyForKey(const std::string& key, PlistValue::Kind kind) const {
  // Called for its effect: it tries to resolve the bookmark, so that resolved() below reflects the
  // present state.
  bookmarkPath_->cPath();
  if (bookmarkPath_->resolved()) {
    PlistValue live = RepositoryReference::propertyForKey(key, kind);
    // A live lookup without a value does not end the search; the property stored in the bookmark
    // is tried next.
    if (!live.isNone()) return live;
  }
  PlistValue stored = bookmarkPath_->bookmarkPropertyForKey(key);
  // Stored bytes asked for as a string are copied byte for byte: the data 41 42 (hex) becomes
  // "AB". Any other mismatch of kinds gives an empty value, so callers get the kind they asked for
  // or nothing.
  if (kind == PlistValue::Kind::String && stored.data())
    return PlistValue(std::string(stored.data()->begin(), stored.data()->end()));
  return stored.kind() == kind ? stored : PlistValue();
}

RepositoryReference::Ref RepositoryAliasReference::makeSafeReference() {
  // When there is no safe data, or no unsecured path can be made, the answer is this same object
  // and not a copy. Otherwise a new reference is made and this one keeps its bookmark.
  if (!bookmarkPath_->safeData()) return shared_from_this();
  auto unsecured = bookmarkPath_->makeUnsecuredPath();
  if (!unsecured) return shared_from_this();
  return makeWithBookmark(unsecured);
}

bool RepositoryAliasReference::isEqual(const PlistObject& other) const {
  if (auto alias = dynamic_cast<const RepositoryAliasReference*>(&other)) {
    // Equal bookmarks settle the matter, but unequal ones do not: the base class comparison still
    // decides, so two references with different bookmarks can be equal.
    if (bookmarkPath_->isEqual(*alias->bookmarkPath_)) return true;
  }
  return RepositoryReference::isEqual(other);
}

// ---- Keyed coding ----

PlistValue RepositoryAliasReference::archivedBookmarkPath(const WBBookmarkPathRef& bookmark) {
  if (!bookmark) return PlistValue();
  return PlistObjectRef(std::make_shared<ArchivedBookmarkPath>(bookmark));
}

WBBookmarkPathRef RepositoryAliasReference::bookmarkPathOfArchived(const PlistValue& archived) {
  const PlistObjectRef* object = archived.object();
  // A value that is not an object, or an object of another class, ends as null here and does not
  // throw.
  auto path = object ? std::dynamic_pointer_cast<const ArchivedBookmarkPath>(*object) : nullptr;
  return path ? path->path() : nullptr;
}

PlistObjectRef RepositoryAliasReference::decodeBookmarkPath(KeyedUnarchiver& coder) {
  PlistDictionary coded;
  if (auto bookmark = decodeDataObjectForKey(coder, "bookmark")) coded["bookmark"] = *bookmark;
  if (auto safe = decodeDataObjectForKey(coder, "safe")) coded["safe"] = *safe;
  // The path may be coded as a string or as raw bytes. Either is kept only if it begins with '/':
  // "/Volumes/A" is kept, while "A/B" is left out and the remaining keys must then yield the path.
  PlistValue path = coder.decodeObject("path", {KeyedArchiver::kStringClass, KeyedArchiver::kDataClass});
  if (const std::string* text = path.string()) {
    if (isAbsolute(*text)) coded["path"] = path;
  } else if (const PlistData* bytes = path.data()) {
    if (!bytes->empty() && (*bytes)[0] == '/') coded["path"] = path;
  }
  coded["secure"] = coder.decodeBool("secure");
  PlistValue props = coder.decodeObject("props", {KeyedArchiver::kArrayClass, KeyedArchiver::kStringClass});
  // The string class is admitted for the elements of the array; a bare string under "props" is
  // ignored.
  if (props.array()) coded["props"] = props;
  // Checked again on the finished object, since its path may come from the bookmark data and not
  // from the "path" key tested above. Failure throws here, whereas decode() below answers null.
  auto decoded = absoluteOnly(WBBookmarkPath::decode(coded));
  if (!decoded) throw KLException(KLException::Data, "cannot decode bookmark path").setFlag(".DataBad");
  return std::make_shared<ArchivedBookmarkPath>(decoded);
}

void RepositoryAliasReference::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(archivedBookmarkPath(bookmarkPath_), "bookmark");
}

PlistObjectRef RepositoryAliasReference::decode(KeyedUnarchiver& coder) {
  PlistValue stored = coder.decodeObject("bookmark", {kBookmarkPathClassName, KeyedArchiver::kDataClass});
  WBBookmarkPathRef bookmark;
  if (const PlistObjectRef* object = stored.object()) {
    // No absoluteOnly here: decodeBookmarkPath has already applied it to the wrapper it built. Raw
    // data in the next branch has had no such check and gets it there.
    if (auto archived = std::dynamic_pointer_cast<const ArchivedBookmarkPath>(*object)) bookmark = archived->path();
  } else if (const PlistData* data = stored.data()) {
    bookmark = absoluteOnly(WBBookmarkPath::makeWithBookmark(*data, std::nullopt));
  } else if (auto alias = decodeDataObjectForKey(coder, "alias")) {
    // Old alias records cannot be turned into bookmarks on this system.
    Logr::logFormat(kLogDebug, nullptr, "%s cannot convert alias record of %zu bytes",
                    "-[RepositoryAliasReference initWithCoder:]", alias->size());
  }
  // Reached with null for an object of another class, unusable data, an alias record alone, or no
  // key at all.
  if (!bookmark) return nullptr;
  return std::make_shared<RepositoryAliasReference>(Private{}, bookmark, false);
}

}  // namespace kavrell
