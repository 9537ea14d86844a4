/*
 * Gives an item its names, its path and its place in the tree. Path and container are not stored
 * but found by walking up the enclosing folders to the root, which alone refers to the container
 * directly. Attaching and detaching update both sides, the item's weak link and the folder's child
 * list.
 */
#include "stacks/StackContainerItem.h"

#include "stacks/StackContainer.h"
#include "stacks/StackContainerFolder.h"

namespace kavrell {
namespace {

// The name less its extension (the part before the last "." when one follows the
// first character), and the extension with its dot.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  // Only the last dot counts: "x_scribble.y.z" splits into "x_scribble.y" and ".z", while
  // ".hidden" has no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

bool StackContainerItem::isScribbleName(const std::string& name) {
  const std::string stem = splitExtension(name).first;
  const std::string suffix = kScribbleSuffix;
  // The suffix is looked for in the stem, so "prefs_scribble.plist" matches through
  // "prefs_scribble".
  return stem.size() >= suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string StackContainerItem::scribbleNameFromName(const std::string& name) {
  auto [stem, extension] = splitExtension(name);
  return stem + kScribbleSuffix + extension;
}

std::string StackContainerItem::name() const {
  std::lock_guard<std::mutex> lock(nameLock_);
  return name_;
}

void StackContainerItem::setName(std::string name) {
  std::lock_guard<std::mutex> lock(nameLock_);
  name_ = std::move(name);
}

std::string StackContainerItem::subPath() const {
  auto folder = enclosingFolder();
  return folder ? folder->containerPath() : std::string();
}

std::string StackContainerItem::containerPath() const {
  std::string sub = subPath();
  return sub.empty() ? name() : sub + "/" + name();
}

// Null when the item is detached or when an owner on the way up no longer exists.
std::shared_ptr<StackContainer> StackContainerItem::container() const {
  if (auto folder = enclosingFolder()) return folder->container();
  return rootOf_.lock();
}

StackContainerItem::Ref StackContainerItem::promiseScribbleVersion() {
  auto folder = enclosingFolder();
  const std::string scribbleName = scribbleNameFromName(name());
  if (!folder) {
    Ref scribble = copy();
    scribble->setName(scribbleName);
    return scribble;
  }
  if (Ref existing = folder->itemNamed(scribbleName)) return existing;
  Ref scribble = copy();
  // The copy must be renamed before it is attached. Under its first name it would replace this
  // item in the folder.
  scribble->setName(scribbleName);
  scribble->attachTo(folder);
  return scribble;
}

void StackContainerItem::remove() {
  if (auto owner = container()) owner->removeItem(*this);
}

// The caller must hold a reference of its own: the folder's list may have the last one, and the
// links are reset after it is dropped.
void StackContainerItem::detach() {
  if (auto folder = enclosingFolder()) folder->detachItem(this);
  folder_.reset();
  rootOf_.reset();
}

void StackContainerItem::relocateTo(const std::shared_ptr<StackContainerFolder>& folder) {
  detach();
  attachTo(folder);
}

void StackContainerItem::becomeRootOf(const std::shared_ptr<StackContainer>& container) {
  folder_.reset();
  rootOf_ = container;
}

// The item must already be held by a shared pointer, or shared_from_this() throws. A former folder
// is not told; relocateTo() detaches first for that reason.
void StackContainerItem::attachTo(const std::shared_ptr<StackContainerFolder>& folder) {
  folder_ = folder;
  rootOf_.reset();
  folder->attachItem(shared_from_this());
}

bool StackContainerItem::isEqual(const StackContainerItem& other) const {
  // An unattached item's path is its bare name, so it differs from an attached item of the same
  // name below a root.
  return this == &other || containerPath() == other.containerPath();
}

}  // namespace kavrell
