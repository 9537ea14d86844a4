/*
 * Builds the recent-archives menu from a provider's paths and hands choices and button presses to
 * injected callbacks, each of which may be absent. A reload fills the list and opening looks a tag
 * up in that same list, so a tag holds only until the next reload. The autoshow preference is read
 * and written straight on a store, where failures are logged and not passed on.
 */
#include "desktop/app/model/QuickStartModel.h"

#include <filesystem>
#include <map>

#include "desktop/app/model/ClientPreferences.h"
#include "foundation/Logr.h"
#include "platform/PreferencesStore.h"

namespace kavrell {
namespace {

// Judges the text of the path only, not whether the file exists. The extension is compared with
// case, so /a/B.VARNIA is refused.
bool isArchivePath(const std::filesystem::path& path) {
  return path.is_absolute() && path.has_filename() && path.extension() == QuickStartModel::kArchiveExtension;
}

}  // namespace

std::string QuickStartRecentItem::title() const {
  if (folderDisplayName.empty()) return displayName;
  return displayName + " \u2014 " + folderDisplayName;
}

QuickStartModel::QuickStartModel(RecentPathsProvider recentPaths, QuickStartActions actions)
    : recentPaths_(std::move(recentPaths)), actions_(std::move(actions)) {}

void QuickStartModel::reload() {
  recentItems_.clear();
  std::vector<std::string> paths = recentPaths_ ? recentPaths_() : std::vector<std::string>();
  std::map<std::string, int> nameCounts;
  for (const std::string& text : paths) {
    std::filesystem::path path(text);
    if (!isArchivePath(path)) continue;
    QuickStartRecentItem item;
    // The tag counts accepted entries, so a path that was skipped leaves no gap and the tag stays
    // a valid index.
    item.tag = int(recentItems_.size());
    item.path = text;
    item.displayName = path.filename().string();
    ++nameCounts[item.displayName];
    recentItems_.push_back(std::move(item));
  }
  // A second pass is needed because a name is known to be ambiguous only once all are counted: the
  // first of two Work.varnia entries still had a count of 1 when it was added.
  for (QuickStartRecentItem& item : recentItems_) {
    if (nameCounts[item.displayName] < 2) continue;
    std::filesystem::path folder = std::filesystem::path(item.path).parent_path();
    item.folderPath = folder.string();
    // An archive directly in the root has the folder "/", which has no file name, so the whole
    // folder path is shown.
    item.folderDisplayName = folder.has_filename() ? folder.filename().string() : folder.string();
  }
}

bool QuickStartModel::openRecent(int tag) {
  if (tag < 0 || size_t(tag) >= recentItems_.size() || !actions_.openArchive) return false;
  return actions_.openArchive(recentItems_[size_t(tag)].path);
}

void QuickStartModel::newArchive() const {
  if (actions_.newArchive) actions_.newArchive();
}

void QuickStartModel::openArchivePanel() const {
  if (actions_.openArchivePanel) actions_.openArchivePanel();
}

void QuickStartModel::newAction() const {
  if (actions_.newAction) actions_.newAction();
}

bool QuickStartModel::autoShow() const { return actions_.autoShow ? actions_.autoShow() : true; }

void QuickStartModel::setAutoShow(bool show) const {
  if (actions_.setAutoShow) actions_.setAutoShow(show);
}

bool QuickStartModel::readAutoShow(PreferencesStore& store) {
  PlistValue value;
  try {
    value = store.value(ClientPreferences::kAutoShowQuickStart, ClientPreferences::kClientDomain);
  } catch (const std::exception& e) {
    // A damaged preferences file: the registered value applies.
    Logr::logException(e);
  }
  // A failed read and an unset key both arrive here without a number. A stored boolean does count
  // as one, so a saved false is kept.
  if (!value.isNumber()) value = ClientPreferences::registeredValue(ClientPreferences::kAutoShowQuickStart);
  return value.boolValue(true);
}

void QuickStartModel::writeAutoShow(PreferencesStore& store, bool show) {
  try {
    store.setValue(ClientPreferences::kAutoShowQuickStart, ClientPreferences::kClientDomain, PlistValue(show));
    store.synchronize(ClientPreferences::kClientDomain);
  } catch (const std::exception& e) {
    // The change stays pending in the store and is written with the next one.
    Logr::logException(e);
  }
}

}  // namespace kavrell
