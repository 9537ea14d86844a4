/*
 * Keeps a folder's children in memory, filling the list through the container on first use and
 * changing it by attaching and detaching. Lookups, filters and trimming go through items(), which
 * triggers that first listing. Two locks work together: each folder's listing lock is taken first
 * and held for the whole listing, while the tree lock is held only for short accesses to a child
 * list.
 */
#include "stacks/StackContainerFolder.h"

#include <algorithm>

#include "stacks/StackContainer.h"
#include "stacks/StackContainerFile.h"

namespace kavrell {
namespace {

// Guards the children of every folder of every container.
std::mutex& treeLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::vector<StackContainerItem::Ref> StackContainerFolder::items() {
  // The lock is recursive so that a call to items() on this folder from within its own listing
  // does not block itself. Other threads wait here until the listing ends.
  std::lock_guard<std::recursive_mutex> listing(listingLock_);
  {
    // This scope must end before readContents(), because attachItem() takes the same lock and the
    // lock is not recursive.
    std::lock_guard<std::mutex> lock(treeLock());
    if (children_) return *children_;
    // An empty list marks the folder as listed before the work starts, so a nested items() call
    // returns what has been found so far instead of listing again.
    children_.emplace();
  }
  try {
    readContents();
  } catch (...) {
    // A failed listing leaves the folder unlisted, so a later use lists it again.
    std::lock_guard<std::mutex> lock(treeLock());
    children_.reset();
    throw;
  }
  std::lock_guard<std::mutex> lock(treeLock());
  // The caller gets a copy, so it can loop without the tree lock and detach children meanwhile, as
  // trimEmptySubfolders() does.
  return *children_;
}

std::vector<std::shared_ptr<StackContainerFile>> StackContainerFolder::files() {
  std::vector<std::shared_ptr<StackContainerFile>> answer;
  for (const auto& item : items())
    if (item->isFile()) answer.push_back(std::static_pointer_cast<StackContainerFile>(item));
  return answer;
}

std::vector<StackContainerFolder::Ref> StackContainerFolder::folders() {
  std::vector<Ref> answer;
  for (const auto& item : items())
    if (item->isFolder()) answer.push_back(std::static_pointer_cast<StackContainerFolder>(item));
  return answer;
}

void StackContainerFolder::readContents() {
  // Without a container nothing is added, and items() then leaves the folder listed and empty.
  if (auto owner = container()) owner->readContentsOfFolder(*this);
}

StackContainerItem::Ref StackContainerFolder::itemNamed(const std::string& name) {
  for (const auto& item : items())
    if (item->name() == name) return item;
  return nullptr;
}

StackContainerFolder::Ref StackContainerFolder::folderNamed(const std::string& name) {
  // A name belongs to one child at most, so a file of this name means there is no such folder and
  // the answer is null.
  auto item = itemNamed(name);
  return item && item->isFolder() ? std::static_pointer_cast<StackContainerFolder>(item) : nullptr;
}

std::shared_ptr<StackContainerFile> StackContainerFolder::fileNamed(const std::string& name) {
  auto item = itemNamed(name);
  return item && item->isFile() ? std::static_pointer_cast<StackContainerFile>(item) : nullptr;
}

StackContainerFolder::Ref StackContainerFolder::promiseSubfolderWithName(const std::string& name) {
  auto owner = container();
  return owner ? owner->promiseFolderWithName(name, std::static_pointer_cast<StackContainerFolder>(shared_from_this()))
               : nullptr;
}

std::shared_ptr<StackContainerFile> StackContainerFolder::promiseSubfileWithName(const std::string& name) {
  auto owner = container();
  return owner ? owner->promiseFileWithName(name, std::static_pointer_cast<StackContainerFolder>(shared_from_this()))
               : nullptr;
}

StackContainerFolder::Ref StackContainerFolder::createSubfolderWithName(const std::string& name) {
  Ref folder = promiseSubfolderWithName(name);
  if (folder) folder->container()->createFolder(*folder);
  return folder;
}

void StackContainerFolder::attachItem(const StackContainerItem::Ref& item) {
  std::lock_guard<std::mutex> lock(treeLock());
  if (!children_) children_.emplace();
  const std::string name = item->name();
  // The new item takes over the old one's position, whatever the class of either. The names are
  // read under the tree lock, so code holding an item's name lock must not ask for the tree lock.
  for (auto& child : *children_) {
    if (child->name() == name) {
      child = item;
      return;
    }
  }
  children_->push_back(item);
}

void StackContainerFolder::detachItem(const StackContainerItem* item) {
  std::lock_guard<std::mutex> lock(treeLock());
  if (!children_) return;
  // Compared by object and not by name: an item that was replaced earlier can still be detached
  // without removing its successor.
  std::erase_if(*children_, [item](const StackContainerItem::Ref& child) { return child.get() == item; });
}

bool StackContainerFolder::trimEmptySubfolders() {
  bool empty = true;
  // The loop does not stop at the first file, since later siblings still need trimming. With a/b
  // and c/f, b is detached from a, then a from this folder, while c stays and the answer is false.
  for (const auto& item : items()) {
    if (item->isFolder() && std::static_pointer_cast<StackContainerFolder>(item)->trimEmptySubfolders()) {
      item->detach();
    } else {
      empty = false;
    }
  }
  return empty;
}

}  // namespace kavrell
