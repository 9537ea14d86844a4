/*
 * Holds a lazily made item list and three switches, and carries them between the archived form,
 * the command and the text shown to the user. Decoding takes the list from the current key or,
 * failing that, builds it from the older mixed list. The command later gets its targets from that
 * same list. An absent list and an empty one are treated alike throughout: nothing to capture, and
 * equal when compared.
 */
#include "actions/CaptureVerb.h"

#include "actions/ActionTypedDecoding.h"
#include "commands/ArchiveCommandSettings.h"
#include "foundation/URLResourceChaparone.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBDirectory.h"
#include "processing/ExcludeALaCarteFilterDef.h"

namespace kavrell {

namespace {

// Whether the item is a folder that is the root of a mounted volume; an item that
// cannot be examined is not.
bool isVolumeRoot(const WBPath& path) {
  // Examining the item can throw, for instance when it is gone; the description must still be
  // produced, so a failure counts as an ordinary item.
  try {
    auto directory = path.directory();
    return directory && directory->isMountPoint();
  } catch (const std::exception&) {
    return false;
  }
}

// The older item list: absolute path texts and file URLs as bookmark paths; anything
// else in it names no item and is left out.
std::vector<WBPathRef> legacyItemPaths(const PlistArray& items) {
  std::vector<WBPathRef> paths;
  for (const auto& item : items) {
    WBPathRef path;
    if (const std::string* text = item.string()) {
      // Comparing at most the first five characters is fine for shorter texts too: they simply do
      // not match. A relative text such as "docs/a" matches neither branch and leaves path null.
      if (text->compare(0, 5, "file:") == 0) path = WBBookmarkPath::makeWithURL(*text);
      else if (!text->empty() && (*text)[0] == '/') path = WBBookmarkPath::makeWithPath(*text);
    } else if (const PlistObjectRef* object = item.object()) {
      if (auto url = std::dynamic_pointer_cast<const ArchivedURL>(*object)) path = WBBookmarkPath::makeWithURL(url->url());
    }
    // A URL can also yield an empty or relative path, so the result is checked again whatever its
    // source.
    if (path && !path->path().empty() && path->path()[0] == '/') paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

std::shared_ptr<MinimalItemArray> CaptureVerb::captureSet() const {
  // The member is mutable so that const callers such as encodeWithCoder and sameFields can create
  // the list. The caller shares the verb's own list, so changes made through the pointer change
  // the verb.
  if (!captureItems_) captureItems_ = std::make_shared<MinimalItemArray>();
  return captureItems_;
}

bool CaptureVerb::isValid() const { return captureItems_ && captureItems_->significant(); }

void CaptureVerb::setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const {
  if (captureItems_) {
    for (const auto& path : captureItems_->paths()) {
      command.addTargetPath(path->hardenedReal());
      if (chaparone) chaparone->addURL(path->url());
    }
  }
  command.setIgnoreHistory(ignoreHistory_);
  // Disabled de-duplication reaches the command as deferred de-duplication.
  command.setDeferDeDup(disableDeDup_);
  command.setPostVerify(postVerify_);
}

std::string CaptureVerb::displayDescription() const {
  const size_t count = captureItems_ ? captureItems_->count() : 0;
  if (count == 0) return "Capture nothing";
  if (count == 1) {
    const WBPath& item = *captureItems_->pathAtIndex(0);
    return "Capture " + std::string(isVolumeRoot(item) ? "volume " : "") + item.displayName();
  }
  // Reached with two or more items. Once one item is not a volume root, the && keeps the remaining
  // ones from being examined; a mix of volumes and folders reads "items".
  bool allVolumes = true;
  for (const auto& path : captureItems_->paths()) allVolumes = allVolumes && isVolumeRoot(*path);
  return "Capture " + std::to_string(count) + (allVolumes ? " volumes" : " items");
}

void CaptureVerb::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(PlistObjectRef(captureSet()), "urls");
  coder.encodeBool(disableDeDup_, "nodedup");
  coder.encodeBool(ignoreHistory_, "revisionist");
  coder.encodeBool(postVerify_, "verify");
}

PlistObjectRef CaptureVerb::decode(KeyedUnarchiver& coder) {
  auto verb = std::make_shared<CaptureVerb>();
  if (auto items = actioncoding::decodeObject(coder, "urls", {MinimalItemArray::kClassName})) {
    // The verb keeps its own copy, so the list it edits is separate from the decoded object.
    verb->captureItems_ = std::dynamic_pointer_cast<const MinimalItemArray>(items)->copy();
  } else if (coder.containsValue("items")) {
    PlistValue legacy = coder.decodeObject(
        "items", {KeyedArchiver::kArrayClass, KeyedArchiver::kStringClass, KeyedArchiver::kURLClass});
    // The class list also admits a bare text or URL under this key, so the array kind has to be
    // checked separately.
    if (!legacy.isArray()) actioncoding::refuseField(coder, "items", "array");
    verb->captureItems_ = std::make_shared<MinimalItemArray>(legacyItemPaths(*legacy.array()));
  }
  verb->disableDeDup_ = actioncoding::decodeBool(coder, "nodedup");
  verb->ignoreHistory_ = actioncoding::decodeBool(coder, "revisionist");
  verb->postVerify_ = actioncoding::decodeBool(coder, "verify");
  verb->legacyExcludeDef_ = actioncoding::decodeObject(coder, "filter", {ExcludeALaCarteFilterDef::kClassName, ExcludeALaCarteFilterDef::kLegacyClassName});
  verb->legacyIgnoreDef_ = actioncoding::decodeObject(coder, "ignore", {ExcludeSpecificItemsFilterDef::kClassName});
  return verb;
}

bool CaptureVerb::sameFields(const ActionVerb& other) const {
  auto& capture = static_cast<const CaptureVerb&>(other);
  // The two older exclusion definitions take no part, so verbs that differ only in them are equal.
  return captureSet()->isEqual(*capture.captureSet()) && ignoreHistory_ == capture.ignoreHistory_ &&
         disableDeDup_ == capture.disableDeDup_ && postVerify_ == capture.postVerify_;
}

}  // namespace kavrell
