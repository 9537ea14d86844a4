/*
 * Keeps a node's details, which may be a placeholder, and replaces them with the real ones on
 * demand. Most queries take the stored pointer through details() and ask that object without
 * holding a lock; exclusion and deletion go through resolvedDetails() first. detailsLock_ guards
 * the pointer for short moments, while resolveLock_ lets one thread at a time resolve. Where both
 * are needed, resolveLock_ is taken first.
 */
#include "catalog/layer/LayerDetailedNode.h"

#include <utility>

#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

LayerDetailedNode::LayerDetailedNode() = default;
LayerDetailedNode::~LayerDetailedNode() = default;

LayerDetailsRef LayerDetailedNode::details() {
  std::lock_guard<std::mutex> guard(detailsLock_);
  return details_;
}

void LayerDetailedNode::setDetails(const LayerDetailsRef& details) {
  // Locals are destroyed in reverse order, so this must be declared before the guard to outlive
  // it.
  LayerDetailsRef previous;
  std::lock_guard<std::mutex> guard(detailsLock_);
  // The old details go after the lock is released (they may hold much).
  previous = std::exchange(details_, details);
}

// Stores only where nothing is stored yet and answers whether it did. Check and store share one
// lock, so of two threads offering details only the first succeeds.
bool LayerDetailedNode::setNilDetails(const LayerDetailsRef& details) {
  std::lock_guard<std::mutex> guard(detailsLock_);
  if (details_) return false;
  details_ = details;
  return true;
}

// The resolution runs under the resolve lock only, so other threads can still read the
// stored details meanwhile; when it raises, the placeholder stays in place and both locks
// are free for the next question.
LayerDetailsRef LayerDetailedNode::resolvedDetails() {
  LayerDetailsRef current = details();
  if (!current || current->isResolved()) return current;
  // Resolving may ask this node again on the same thread. It then gets the placeholder; taking the
  // non-recursive resolve lock a second time would deadlock.
  if (resolvingThread_.load() == std::this_thread::get_id()) return current;
  std::lock_guard<std::mutex> resolving(resolveLock_);
  // Another thread may have finished the resolution while this one waited for the lock.
  current = details();
  if (!current || current->isResolved()) return current;
  resolvingThread_.store(std::this_thread::get_id());
  // Clears the thread mark on every way out, also when resolve() raises, and before the resolve
  // lock is released.
  struct Done {
    std::atomic<std::thread::id>& thread;
    ~Done() { thread.store(std::thread::id()); }
  } done{resolvingThread_};

  const bool canMutate = current->packageNumberCanMutate();
  const uint32_t numberBefore = canMutate ? current->sourcePackageNumber() : 0;
  LayerDetailsRef resolved = current->resolve();
  LayerDetailsRef answer;
  {
    std::lock_guard<std::mutex> guard(detailsLock_);
    // Details stored by someone else meanwhile win over the resolution.
    if (details_ == current) details_ = resolved;
    answer = details_;
  }
  // A number that changed, say from 0 to 40, makes the owner's lookup by number stale.
  // detailsLock_ is free again here, so the list can ask this node for its packageNumber().
  if (canMutate && resolved && resolved->sourcePackageNumber() != numberBefore) {
    if (LayerContainerNodeRef above = owner()) above->subnodes()->packageNumbersDidMutate();
  }
  return answer;
}

// Both nodes then share one details object, so a change made through one shows in the other.
void LayerDetailedNode::copyDetailsOf(LayerDetailedNode& other) { setDetails(other.resolvedDetails()); }

std::optional<std::string> LayerDetailedNode::name() {
  LayerDetailsRef current = details();
  return current ? current->name() : std::nullopt;
}

std::optional<std::string> LayerDetailedNode::displayName() {
  LayerDetailsRef current = details();
  if (!current) return std::nullopt;
  std::optional<std::string> itemName = current->name();
  if (!itemName) return std::nullopt;
  std::shared_ptr<Metadata> metadata = current->metadata();
  std::shared_ptr<DisplayInfo> info = metadata ? metadata->displayInfo() : nullptr;
  return DisplayNameForFilename(info.get(), *itemName);
}

// 0 stands for no number, as when there are no details.
uint32_t LayerDetailedNode::packageNumber() {
  LayerDetailsRef current = details();
  return current ? current->sourcePackageNumber() : 0;
}

// Unresolved details answer false at once; nothing is resolved for the question.
bool LayerDetailedNode::matchesResolvedNode(const LayerNodeRef& other) {
  LayerDetailsRef current = details();
  if (!current || !current->isResolved()) return false;
  return matchesNode(other);
}

bool LayerDetailedNode::isTransparent() {
  LayerDetailsRef current = details();
  return current && current->isTransparent();
}

bool LayerDetailedNode::hasFiles() {
  LayerDetailsRef current = details();
  return current && current->hasFiles();
}

// Without details isTransparent() is false, so such a node is no strut.
bool LayerDetailedNode::isStrut() { return isTransparent() && !hasFiles(); }

bool LayerDetailedNode::excluded() {
  LayerDetailsRef resolved = resolvedDetails();
  return resolved && resolved->excluded();
}

bool LayerDetailedNode::isDeleted() {
  LayerDetailsRef resolved = resolvedDetails();
  return resolved && resolved->isDeleted();
}

bool LayerDetailedNode::wasDeletedByComposite() {
  LayerDetailsRef resolved = resolvedDetails();
  return resolved && resolved->wasDeletedByComposite();
}

// Changes the stored details in place and only if they accept it; a placeholder is not resolved
// for this.
void LayerDetailedNode::makeDeletedIfMutable() {
  LayerDetailsRef current = details();
  if (current && current->answersSetDeleted()) current->setDeleted(true);
}

// A session given by the details wins over the one the base class finds.
std::shared_ptr<LayerSession> LayerDetailedNode::layerSession() {
  LayerDetailsRef current = details();
  if (current) {
    if (std::shared_ptr<LayerSession> inherited = current->inheritedLayerSession()) return inherited;
  }
  return LayerNode::layerSession();
}

// Does not ask unresolved details for a name, since that could trigger a resolution.
std::string LayerDetailedNode::debugIdentifier() {
  LayerDetailsRef current = details();
  if (!current || !current->isResolved()) return "<unresolved>";
  return current->name().value_or(std::string("(null)"));
}

}  // namespace kavrell
