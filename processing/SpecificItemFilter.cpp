/*
 * Turns a path into a filter bound to one existing item, and decides how that filter carries on
 * into subfolders. The factories of the different kinds share one routine, which resolves the
 * path, lets the process-wide translator replace it, checks existence and volume, and then calls a
 * small maker for the kind wanted. Paths that fail a check give a NothingFilter, so KLExceptions
 * met while resolving the item or reading its volume do not reach the caller. The translator has
 * to be set before filters are made, because the translated item is stored in the filter.
 */
#include "processing/SpecificItemFilter.h"

#include <mutex>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/NameComparison.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

std::mutex translatorLock;
// Null until one is set; paths and volumes are then used untranslated.
std::shared_ptr<FilterPathTranslating> sharedTranslator;

}  // namespace

// Answers a shared pointer copied under the lock, so a translator in use stays alive even if
// setTranslator() replaces it meanwhile.
std::shared_ptr<FilterPathTranslating> SpecificItemFilter::translator() {
  std::lock_guard<std::mutex> lock(translatorLock);
  return sharedTranslator;
}

void SpecificItemFilter::setTranslator(const std::shared_ptr<FilterPathTranslating>& translator) {
  std::lock_guard<std::mutex> lock(translatorLock);
  sharedTranslator = translator;
}

// The slash keeps sibling names apart: for the item "/home/ab/x", the folder "/home/a" gives
// "/home/a/", which does not match, while "/home/ab/" does. The item does not contain itself, as
// its path is shorter than its own prefix.
bool SpecificItemFilter::containsItem(const WBFileInfo& directory) const {
  const std::string& item = matchObject_->cPath();
  std::string prefix = pathWithTrailingSlash(directory.cPath());
  return item.size() > prefix.size() && item.compare(0, prefix.size(), prefix) == 0;
}

// Above the item the same filter goes on down; at the item everything below is let through;
// elsewhere there is no filter. DirectoryContentsFilter relies on the middle case: it refuses the
// folder itself yet still covers what is inside.
FilterRef SpecificItemFilter::filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  if (containsItem(*directory)) return self();
  if (isItem(*directory)) return EverythingFilter::filter();
  return nullptr;
}

FilterRef SpecificItemFilter::filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume,
                                             bool shouldExist, const Maker& make) {
  if (path.empty()) return NothingFilter::filter();
  WBFileInfo::Ref item;
  std::optional<KLException> failure;
  try {
    // Resolved first, because the translator is given the resolved path; a null answer keeps that
    // path.
    WBPathRef resolved = WBPath::pathWithCPath(path)->hardenedReal();
    auto translator = SpecificItemFilter::translator();
    if (translator) {
      if (WBPathRef translated = translator->translatePath(resolved)) resolved = translated;
    }
    item = WBFileInfo::infoForPathObject(resolved);
  } catch (const KLException& e) {
    // Kept for the log below; the null item then takes the same way out as a missing one.
    failure = e;
    item = nullptr;
  }
  if (item && item->exists()) {
    if (volume) {
      std::shared_ptr<WBVolumeInfo> expected = volume;
      // The item may already lie on a translated volume, so the expected volume is translated too
      // before the two are compared.
      if (auto translator = SpecificItemFilter::translator()) {
        if (auto translated = translator->translateVolume(volume)) expected = translated;
      }
      std::shared_ptr<WBVolumeInfo> actual;
      try {
        actual = item->volumeInfo();
      } catch (const KLException&) {
        actual = nullptr;
      }
      // A volume that cannot be read counts as a different one. This way out logs nothing, even
      // when shouldExist is set.
      if (!actual || !actual->isEqual(*expected)) return NothingFilter::filter();
    }
    return make(item);
  }
  if (shouldExist) {
    // The item is null when resolving failed, so the name may be empty; the path logged next still
    // tells which item was meant.
    std::string name = item ? item->name() : std::string();
    LogLine line = Logr::log(kLogMinutia, nullptr, "Filter cannot make reference to item " + name);
    Logr::log(kLogDetails, line, "path: " + path);
    if (failure) Logr::log(kLogDebug, line, *failure);
  }
  return NothingFilter::filter();
}

FilterRef SpecificItemFilter::filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume,
                                             bool shouldExist) {
  return filterWithPath(path, volume, shouldExist,
                        [](const WBFileInfo::Ref& item) { return std::make_shared<SpecificItemFilter>(item); });
}

FilterRef DirectoryContentsFilter::filterWithPath(const std::string& path,
                                                  const std::shared_ptr<WBVolumeInfo>& volume, bool shouldExist) {
  return SpecificItemFilter::filterWithPath(
      path, volume, shouldExist,
      [](const WBFileInfo::Ref& item) { return std::make_shared<DirectoryContentsFilter>(item); });
}

FilterRef EncompassItemFilter::filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume,
                                              bool shouldExist) {
  return SpecificItemFilter::filterWithPath(
      path, volume, shouldExist,
      [](const WBFileInfo::Ref& item) { return std::make_shared<EncompassItemFilter>(item); });
}

FilterRef RepositoryFilter::filterWithPath(const std::string& path, const std::shared_ptr<WBVolumeInfo>& volume,
                                           bool shouldExist) {
  return SpecificItemFilter::filterWithPath(
      path, volume, shouldExist,
      [](const WBFileInfo::Ref& item) { return std::make_shared<RepositoryFilter>(item); });
}

FilterRef RepositoryFilter::filterForRepository(const RepositoryPackage& repository,
                                                const std::shared_ptr<WBVolumeInfo>& volume) {
  // Passes true for shouldExist, so a missing package folder is logged and not just skipped.
  return filterWithPath(repository.packageDirectoryPath()->cPath(), volume, true);
}

}  // namespace kavrell
