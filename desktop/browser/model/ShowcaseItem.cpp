/*
 * Keeps one preview copy, or the placard that stands in for it, from construction to the deletion
 * of its file. An item starts with the size its subject reports; setCacheFolder gives it a place,
 * and setRecalled then swaps that size for what the disk really holds. For a placard,
 * replaceWithPlacardTemplate only prepares the text in memory, and generate writes it once a
 * folder is known. Weight changes of a disposable item go to the ledger as differences, and the
 * destructor removes the file.
 */
#include "desktop/browser/model/ShowcaseItem.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/browser/model/DirectorySizes.h"
#include "desktop/browser/model/ShowcaseLedger.h"
#include "foundation/WBFileInfo.h"
#include "foundation/Logr.h"
#include "platform/ItemRemoval.h"

namespace kavrell {

namespace {

// When the system gives no full value, a shared counter steps in; its step is odd, so values
// repeat only after 2^32 calls.
uint32_t randomNumber() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) {
    static std::atomic<uint32_t> fallback{0x5bd1e995u};
    value = fallback.fetch_add(0x9e3779b9u);
  }
  return value;
}

}  // namespace

ShowcaseItem::ShowcaseItem(Private, const ShowcaseSubject& item, FullyQualifiedIdentifierRef key,
                           std::weak_ptr<ShowcaseLedger> ledger, PlacardTemplateSource templates)
    : displayName_(item.displayName),
      key_(std::move(key)),
      localName_(item.name),
      recallID_(item.likeItemIdentifier),
      weight_(item.aggregateSize > 0 ? item.aggregateSize : 0),
      ledger_(std::move(ledger)),
      templates_(std::move(templates)) {}

// The item has to live in a shared_ptr because setDisposable calls shared_from_this.
std::shared_ptr<ShowcaseItem> ShowcaseItem::make(const ShowcaseSubject& item, FullyQualifiedIdentifierRef key,
                                                 std::weak_ptr<ShowcaseLedger> ledger,
                                                 PlacardTemplateSource templates) {
  return std::make_shared<ShowcaseItem>(Private{}, item, std::move(key), std::move(ledger), std::move(templates));
}

ShowcaseItem::~ShowcaseItem() {
  if (disposable_) deleteFile();
}

std::string ShowcaseItem::url() const {
  // Without this check an unplaced item would yield "/name", a path at the file system's root.
  if (cacheFolder_.empty()) return {};
  return cacheFolder_ + "/" + localName_;
}

std::optional<std::string> ShowcaseItem::previewItemURL() const {
  if (!recalled_ || cacheFolder_.empty()) return std::nullopt;
  return url();
}

void ShowcaseItem::setCacheFolder(const std::string& folder, const std::string& cacheRoot) {
  cacheFolder_ = folder;
  cacheRoot_ = cacheRoot;
}

void ShowcaseItem::setRecalled(bool recalled) {
  if (recalled == recalled_) return;
  recalled_ = recalled;
  // Measured in both directions of the change, so the weight follows the disk and not the flag.
  setWeight(cacheFolder_.empty() ? 0 : allocatedSizeAt(url()));
}

void ShowcaseItem::setWeight(int64_t weight) {
  if (weight == weight_) return;
  if (disposable_) {
    // Only the difference is sent: going from 100 to 160 adds 60 to the total.
    if (auto ledger = ledger_.lock()) ledger->adjustCacheWeight(weight - weight_);
  }
  weight_ = weight;
}

// The ledger reads the item's current weight when adding and when removing. If the ledger is gone
// the flag still changes, and with it whether the destructor deletes the file.
void ShowcaseItem::setDisposable(bool disposable) {
  if (disposable == disposable_) return;
  if (auto ledger = ledger_.lock()) {
    if (disposable) {
      ledger->addDisposableItem(shared_from_this());
    } else {
      ledger->removeDisposableItem(*this);
    }
  }
  disposable_ = disposable;
}

void ShowcaseItem::itemIsContainer(const std::string& kind, int64_t size) {
  if (size <= 0) {
    replaceWithPlacardTemplate(ShowcasePlacards::kContainer, {{"TYPE", kind}, {"SIZE", size}});
  } else {
    replaceWithPlacardTemplate(ShowcasePlacards::kContainerWithSize, {{"TYPE", kind}, {"SIZE", size}});
  }
}

void ShowcaseItem::itemDidExceedSize(int64_t itemLimit) {
  replaceWithPlacardTemplate(ShowcasePlacards::kItemSize, {{"SIZE", itemLimit}});
}

void ShowcaseItem::itemDidExceedCacheSize(int64_t cacheLimit) {
  replaceWithPlacardTemplate(ShowcasePlacards::kCacheSize, {{"SIZE", cacheLimit}});
}

void ShowcaseItem::replaceWithPlacardTemplate(const std::string& name,
                                              const std::map<std::string, PlacardValue>& values) {
  const std::optional<std::string> text = templates_ ? templates_(name) : std::nullopt;
  // Leaving before any field is touched keeps the item an ordinary one to recall.
  if (!text) return;
  generatedContent_ = ShowcasePlacards::fill(*text, displayName_, values);
  char local[64];
  // The longest name is 26 characters, 8 hex digits and ".html", 39 in all, so it fits the buffer.
  std::snprintf(local, sizeof local, "quick_look_item_too_large_%x.html", randomNumber());
  localName_ = local;
  weight_ = 0;
  // Deleted with the item, never counted: a placard takes no room worth trimming.
  disposable_ = true;
}

void ShowcaseItem::generate() {
  // A second call, an item without placard text and an item without a folder all end here with no
  // file written.
  if (generated_ || !generatedContent_ || cacheFolder_.empty()) return;
  const std::string path = url();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string& content = *generatedContent_;
    size_t written = 0;
    // write may take only part of the text, so each turn goes on from what was written; an
    // interrupted call is repeated and any other error ends the loop.
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  generated_ = true;
  // Set directly because setRecalled would measure the new file and give the placard a weight.
  recalled_ = true;
}

int64_t ShowcaseItem::allocatedSizeAt(const std::string& path) {
  if (path.empty()) return 0;
  try {
    auto info = WBFileInfo::infoForPath(path);
    return info ? static_cast<int64_t>(aggregateAllocatedSize(*info)) : 0;
  } catch (const std::exception& e) {
    Logr::log(kLogCurious, e);  // what cannot be looked at weighs nothing
    return 0;
  }
}

void ShowcaseItem::deleteFile() const {
  const std::string path = url();
  const std::string prefix = cacheRoot_ + "/";
  // An empty root must stop here: the prefix would be "/" and match every absolute path. The slash
  // in the prefix also keeps root "/t/q" from matching "/t/qq/a"; for "/t/q/1/a" the part passed
  // on is "1/a".
  if (path.empty() || cacheRoot_.empty() || path.compare(0, prefix.size(), prefix) != 0) return;
  const int status = removeItemBeneath(cacheRoot_, path.substr(prefix.size()), [](const ItemRemovalProblem&) {
    return true;  // take away what can go; what stays goes with the root at quit
  });
  // ENOENT is ordinary, since an item may go before its copy was ever made.
  if (status != 0 && status != ENOENT) {
    auto line = Logr::log(kLogCurious, "Could not delete the preview copy " + path);
    Logr::log(kLogDetails, line, "Error", PlistValue(std::string(std::strerror(status))));
  }
}

}  // namespace kavrell
