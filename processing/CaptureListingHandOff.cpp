/*
 * Keeps folder listings in a map keyed by device and inode until the other walk claims them.
 * offer() fills the map; take() and discard() remove a key's listing and mark the key as passed,
 * so that a later offer for it is turned away. entriesHeld_ moves with every insertion into and
 * removal from held_, and one mutex guards all the state. Listings given to dispose() wait in
 * spent_ until the next offer() or close() swaps them out.
 */
#include "processing/CaptureListingHandOff.h"

#include "platform/BulkAttributes.h"

namespace kavrell {

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::optional<CaptureListingHandOff::Folder> CaptureListingHandOff::folderOf(int fd) {
  ItemAttributes attributes;
  if (fd < 0 || statItem(fd, std::string(), attributes) != 0) return std::nullopt;
  return Folder{attributes.device, attributes.ino, attributes.modifyTime, attributes.changeTime};
}

void CaptureListingHandOff::offer(const Folder& folder, const WBDirectory::Listing& listing) {
  std::vector<WBDirectory::Listing> spent;  // freed after the lock is released
  std::lock_guard hold(lock_);
  spent.swap(spent_);
  const Key key{folder.device, folder.inode};
  if (closed_ || passed_.count(key) || held_.count(key)) return;
  // With 32767 entries held, a listing of 2 is refused (32769 > 32768), while a listing of 1 still
  // fits.
  if (entriesHeld_ + listing.size() > kMostEntriesHeld) return;
  held_.emplace(key, Held{folder.modified, folder.changed, listing});
  entriesHeld_ += listing.size();
}

std::optional<WBDirectory::Listing> CaptureListingHandOff::take(const Folder& folder) {
  std::lock_guard hold(lock_);
  if (closed_) return std::nullopt;
  const Key key{folder.device, folder.inode};
  // Marked even when nothing is held, so that a listing offered after this moment is refused.
  passed_.insert(key);
  auto found = held_.find(key);
  if (found == held_.end()) return std::nullopt;
  Held held = std::move(found->second);
  held_.erase(found);
  entriesHeld_ -= held.listing.size();
  // The entry is already erased by now, so a stale listing is dropped and not kept for another
  // try.
  if (!sameTime(held.modified, folder.modified) || !sameTime(held.changed, folder.changed)) return std::nullopt;
  return std::move(held.listing);
}

void CaptureListingHandOff::dispose(WBDirectory::Listing listing) {
  std::lock_guard hold(lock_);
  if (!closed_) spent_.push_back(std::move(listing));
}

void CaptureListingHandOff::discard(uint64_t device, uint64_t inode) {
  std::lock_guard hold(lock_);
  if (closed_) return;
  const Key key{device, inode};
  passed_.insert(key);
  if (auto found = held_.find(key); found != held_.end()) {
    entriesHeld_ -= found->second.listing.size();
    held_.erase(found);
  }
}

void CaptureListingHandOff::close() {
  std::map<Key, Held> dropped;
  std::vector<WBDirectory::Listing> spent;
  std::lock_guard hold(lock_);
  closed_ = true;
  dropped.swap(held_);
  spent.swap(spent_);
  passed_.clear();
  entriesHeld_ = 0;
}

bool CaptureListingHandOff::isOpen() const {
  std::lock_guard hold(lock_);
  return !closed_;
}

size_t CaptureListingHandOff::entriesHeld() const {
  std::lock_guard hold(lock_);
  return entriesHeld_;
}

}  // namespace kavrell
