/*
 * Supplies showcase items for browser rows and gives each new item a folder under one temporary
 * root. showcaseItemsForItems first looks for a live item in tables of weak references, and
 * otherwise makes one, applies the size limits and places it; recallBurstsForItems groups such
 * items by folder. The tables do not keep items alive, so a caller must hold the returned
 * references for as long as it wants the same items found again.
 */
#include "desktop/browser/model/ShowcaseCache.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "desktop/browser/model/QuickLookSizeLimit.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/browser/model/ShowcaseLedger.h"
#include "desktop/browser/model/ShowcaseRoot.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

ShowcaseCache::Environment ShowcaseCache::Environment::standard() {
  Environment environment;
  environment.temporaryFolder = WBPath::tempPath()->path();
  environment.limits = std::make_shared<QuickLookSizeLimits>(nullptr, environment.temporaryFolder);
  environment.ledger = ShowcaseLedger::shared();
  environment.templates = ShowcasePlacards::builtInSource();
  return environment;
}

ShowcaseCache::ShowcaseCache(Environment environment) : environment_(std::move(environment)) {
  // Leftovers are removed before this cache makes its own root, so the new folder does not exist
  // yet when that runs.
  ShowcaseRoot::removeLeftoverRootsOnce(environment_.temporaryFolder);
  root_ = ShowcaseRoot::make(environment_.temporaryFolder);
}

ShowcaseCache::~ShowcaseCache() {
  // Zero means that no observer is registered.
  if (closeObserver_ != 0) NotificationCenter::defaultCenter().removeObserver(closeObserver_);
}

void ShowcaseCache::removeCacheFoldersAtQuit() {
  ShowcaseLedger::shared()->appWillTerminate();
  ShowcaseRoot::removeRootsOfThisProcess();
}

void ShowcaseCache::removeLeftoverCacheFolders() {
  ShowcaseRoot::removeLeftoverRootsOnce(WBPath::tempPath()->path());
}

const std::string& ShowcaseCache::rootTempURL() const { return root_->path(); }

std::string ShowcaseCache::nextSubfolder() {
  char name[32];
  // The name is the counter in hexadecimal, so 26 gives "1a"; counting up keeps the names under
  // this root distinct.
  std::snprintf(name, sizeof name, "%lx", static_cast<unsigned long>(subfolderSequence_++));
  const std::string folder = root_->path() + "/" + name;
  ::mkdir(folder.c_str(), 0700);  // one that exists already, or a failure, is ignored
  return folder;
}

bool ShowcaseCache::isSafeLocalName(const std::string& name) {
  // The name must be a single path component: a slash or ".." would lead out of the item's folder,
  // and an embedded NUL would cut the path short in C calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

ShowcaseItemRef ShowcaseCache::lookUp(Table& table, const FullyQualifiedIdentifierRef& key) {
  if (!key) return nullptr;
  auto found = table.find(key);
  if (found == table.end()) return nullptr;
  ShowcaseItemRef item = found->second.lock();
  if (!item) table.erase(found);  // nothing holds the item any more
  return item;
}

std::vector<ShowcaseItemRef> ShowcaseCache::showcaseItemsForItems(const std::vector<ShowcaseSubject>& items,
                                                                  LayerRange range, Intent intent) {
  Table& rangeTable = rangeTables_[{range.location, range.length}];
  const int64_t cacheLimit = environment_.limits->cacheSizeLimit();
  const int64_t itemLimit = environment_.limits->itemSizeLimit();
  int64_t total = 0;
  std::string folder;
  std::set<std::string> namesInFolder;

  std::vector<ShowcaseItemRef> result;
  for (const ShowcaseSubject& item : items) {
    Table& table = item.isFileEntry ? fileTable_ : rangeTable;
    // File entries share one table across all ranges, while other items are looked up per range,
    // so the same folder shown in two ranges has an item for each.
    const FullyQualifiedIdentifierRef& key = item.isFileEntry ? item.dataItemIdentifier : item.likeItemIdentifier;
    ShowcaseItemRef showcase = lookUp(table, key);
    // An item found alive keeps its folder and adds nothing to the running total. Previewing it
    // leaves the disposable flag alone, so a copy kept for opening stays kept.
    if (showcase) {
      // A copy that is opened is kept.
      if (intent == kIntentOpen) showcase->setDisposable(false);
    } else {
      showcase = ShowcaseItem::make(item, key, environment_.ledger, environment_.templates);
      int64_t size = 0;
      if (intent == kIntentPreview) {
        size = item.aggregateSize;
        if (item.isContainer && !item.isFile) {
          showcase->itemIsContainer(item.kind, size);
        } else if (size > itemLimit) {
          // The total is compared before this item's size is added, so the item that crosses the
          // limit still passes. With a cache limit of 100 and sizes 60, 50 and 10, the totals seen
          // are 0, 60 and 110, and only the third is over.
          showcase->itemDidExceedSize(itemLimit);
        } else if (total > cacheLimit) {
          showcase->itemDidExceedCacheSize(cacheLimit);
        }
      }
      if (!showcase->generatedContent() && !isSafeLocalName(showcase->localName())) {
        // Its copy would be written, and later deleted, outside its folder.
        auto line = Logr::log(kLogCurious, "An item with a name no file can have is not previewed");
        Logr::log(kLogDetails, line, "Name", PlistValue(PlistData(showcase->localName().begin(), showcase->localName().end())));
        // The result is then shorter than the input, so the two cannot be paired by position.
        continue;
      }
      if (intent == kIntentPreview) {
        total += size;
        showcase->setDisposable(true);
      }
      // Items of one call share a folder until a name repeats: for a, b, a, the first two share
      // one and the second a opens another, where its copy cannot overwrite the first.
      if (folder.empty() || namesInFolder.count(showcase->localName()) != 0) {
        folder = nextSubfolder();
        namesInFolder.clear();
      }
      namesInFolder.insert(showcase->localName());
      showcase->setCacheFolder(folder, root_->path());
      showcase->generate();
    }
    result.push_back(showcase);
    // An item that reports itself generated is not remembered, so the next request makes it anew
    // and a preview applies the limits again.
    if (!showcase->generated() && key) table[key] = showcase;
  }
  return result;
}

std::vector<ShowcaseBurst> ShowcaseCache::recallBurstsForItems(const std::vector<ShowcaseItemRef>& items) {
  std::vector<ShowcaseBurst> bursts;
  ShowcaseBurst burst;
  for (const auto& item : items) {
    // A recalled item is passed over without ending the burst, so its neighbours on both sides can
    // still join.
    if (item->recalled()) continue;
    // Only the current burst is compared, which keeps the input order: folders 1, 1, 2, 1 give
    // three bursts.
    if (!burst.empty() && item->cacheFolder() == burst.front()->cacheFolder()) {
      burst.push_back(item);
      continue;
    }
    if (!burst.empty()) bursts.push_back(std::move(burst));
    burst = {item};
  }
  if (!burst.empty()) bursts.push_back(std::move(burst));
  return bursts;
}

void ShowcaseCache::dataModelDidClose() {
  // This drops weak references only; items held elsewhere live on but are no longer found here.
  fileTable_.clear();
  rangeTables_.clear();
}

std::string ShowcaseCache::descriptionWithVerb(const std::string& verb, const std::vector<ShowcaseItemRef>& items) {
  if (items.empty()) return verb + " nothing";
  if (items.size() == 1) return verb + " " + items.front()->previewItemTitle();
  return verb + " " + std::to_string(items.size()) + " items";
}

size_t ShowcaseCache::knownItemCount(LayerRange range) {
  size_t count = 0;
  // Asking about a range not seen before adds an empty table for it. Expired entries are left out
  // of the count but stay until lookUp meets them.
  for (Table* table : {&fileTable_, &rangeTables_[{range.location, range.length}]}) {
    for (const auto& [key, item] : *table) count += item.expired() ? 0 : 1;
  }
  return count;
}

}  // namespace kavrell
