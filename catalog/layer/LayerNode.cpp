/*
 * Gives tree nodes their shared behaviour: climbing the weak owner links, building an identifier
 * path once and keeping it, and matching by identifier. Each step of a climb locks one node's
 * links and takes a strong reference to the container above, so two link locks are never held
 * together. Names, packages and deletion have plain defaults for subclasses to override. Path
 * texts, matching and hashes rest on name() and identifier(), so an override of either changes
 * them too.
 */
#include "catalog/layer/LayerNode.h"

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerVolumeNode.h"

namespace kavrell {
namespace {

// A path component appended as a path text does it: no separator after an empty path
// or one that already ends in "/".
std::string appendingPathComponent(std::string path, const std::string& component) {
  if (!path.empty() && path.back() != '/') path += '/';
  path += component;
  return path;
}

}  // namespace

LayerNode::LayerNode() = default;
LayerNode::~LayerNode() = default;

// The links are copied out under the other node's lock and stored under this one's. Holding both
// would let two nodes that adopt from each other deadlock.
void LayerNode::adoptLinksOf(const LayerNode& other) {
  std::weak_ptr<LayerContainerNode> otherOwner;
  FullyQualifiedIdentifierRef otherIdentifier;
  {
    std::lock_guard<std::mutex> guard(other.linkLock_);
    otherOwner = other.owner_;
    otherIdentifier = other.fqID_;
  }
  std::lock_guard<std::mutex> guard(linkLock_);
  owner_ = std::move(otherOwner);
  fqID_ = std::move(otherIdentifier);
}

LayerContainerNodeRef LayerNode::owner() const {
  std::lock_guard<std::mutex> guard(linkLock_);
  // Null both for a node without owner and for one whose container has been released. Otherwise
  // the strong reference keeps the container alive while the caller uses it.
  return owner_.lock();
}

// Replaces the link only: an identifier already kept in fqID_ stays as it was built.
void LayerNode::setOwner(const LayerContainerNodeRef& owner) {
  std::lock_guard<std::mutex> guard(linkLock_);
  owner_ = owner;
}

LayerContainerNodeRef LayerNode::containerNode() { return owner(); }

std::shared_ptr<LayerVolumeNode> LayerNode::volumeNode() {
  for (LayerContainerNodeRef node = containerNode(); node; node = node->owner()) {
    if (auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(node)) return volume;
  }
  return nullptr;
}

std::shared_ptr<LayerRoot> LayerNode::rootNode() {
  LayerContainerNodeRef top = owner();
  if (!top) return nullptr;
  while (LayerContainerNodeRef above = top->owner()) top = std::move(above);
  // The top of a detached subtree is an ordinary container, so the cast gives nullptr there.
  return std::dynamic_pointer_cast<LayerRoot>(top);
}

std::shared_ptr<LayerSession> LayerNode::layerSession() {
  std::shared_ptr<LayerRoot> root = rootNode();
  return root ? root->layerSession() : nullptr;
}

std::optional<std::string> LayerNode::name() { return std::nullopt; }
bool LayerNode::excluded() { return false; }
uint32_t LayerNode::packageNumber() { return 0; }
bool LayerNode::isDeleted() { return false; }
bool LayerNode::wasDeletedByComposite() { return false; }

void LayerNode::makeDeletedIfMutable() {
  if (answersSetDeleted()) setDeleted(true);
}

uint64_t LayerNode::pathDepth() {
  FullyQualifiedIdentifierRef identifier = fullyQualifiedIdentifier();
  return identifier ? identifier->length() : 0;
}

std::optional<std::string> LayerNode::displayName() { return name(); }

std::string LayerNode::displayPath() {
  LayerContainerNodeRef above = owner();
  std::string own = name().value_or(std::string());
  if (!above) return own;
  return appendingPathComponent(above->displayPath(), own);
}

std::string LayerNode::hfsPath() {
  LayerContainerNodeRef above = owner();
  std::string own = name().value_or(std::string());
  if (!above) return own;
  // The colon is added even after an empty path, unlike in displayPath: an empty owner path and
  // the name "x" give ":x".
  return above->hfsPath() + ":" + own;
}

PlistValue LayerNode::identifier() {
  std::optional<std::string> own = name();
  return own ? PlistValue(std::move(*own)) : PlistValue();
}

FullyQualifiedIdentifierRef LayerNode::cachedIdentifier() const {
  std::lock_guard<std::mutex> guard(linkLock_);
  return fqID_;
}

FullyQualifiedIdentifierRef LayerNode::keepIdentifier(FullyQualifiedIdentifierRef built) {
  std::lock_guard<std::mutex> guard(linkLock_);
  // Two threads may build the same identifier at once. The first one stored wins and both get it
  // back, so identifiers built below share one parent object.
  if (!fqID_) fqID_ = std::move(built);
  return fqID_;
}

// Built top down from the nearest node that has one (a root has none), without
// recursion; the first identifier stored for a node is kept.
FullyQualifiedIdentifierRef LayerNode::fullyQualifiedIdentifier() {
  if (FullyQualifiedIdentifierRef kept = cachedIdentifier()) return kept;
  std::vector<LayerNodeRef> chain{shared_from_this()};
  FullyQualifiedIdentifierRef parent;
  // For a folder in a volume of a client, with nothing kept yet, the chain becomes folder, volume,
  // client. It is then walked backwards, so each parent exists before its child. A kept identifier
  // on the way up ends the climb early.
  for (LayerContainerNodeRef above = owner(); above && !dynamic_cast<LayerRoot*>(above.get());
       above = above->owner()) {
    if ((parent = above->cachedIdentifier())) break;
    chain.push_back(above);
  }
  for (auto node = chain.rbegin(); node != chain.rend(); ++node) {
    parent = (*node)->keepIdentifier(FullyQualifiedIdentifier::make((*node)->identifier(), std::move(parent)));
  }
  return parent;
}

// Compares level by level upwards. A shared ancestor ends the climb with a match, and otherwise
// both chains must run out at the same level.
bool LayerNode::matchesPathOfNode(const LayerNodeRef& other) {
  if (other.get() == this) return true;
  if (!other || !matchesNode(other)) return false;
  LayerContainerNodeRef above = owner();
  LayerContainerNodeRef otherAbove = other->owner();
  if (above) return above->matchesPathOfNode(otherAbove);
  return !otherAbove;
}

bool LayerNode::matchesNode(const LayerNodeRef& other) {
  if (!other) return false;
  if (other.get() == this) return true;
  return matchesIdentifier(other->identifier());
}

bool LayerNode::matchesResolvedNode(const LayerNodeRef& other) { return matchesNode(other); }

bool LayerNode::matchesIdentifier(const PlistValue& identifier) {
  // A missing identifier matches nothing, so two different nodes without one are unequal, although
  // their absent names compare equal.
  if (identifier.isNone()) return false;
  return this->identifier() == identifier;
}

bool LayerNode::isEqual(const LayerNodeRef& other) {
  if (other.get() == this) return true;
  return other && matchesIdentifier(other->identifier());
}

uint64_t LayerNode::hash() { return FullyQualifiedIdentifier::hashOfNodeIdentifier(identifier()); }

std::string LayerNode::debugIdentifier() { return "<abstract>"; }

std::string LayerNode::debugDescription() {
  const std::string shown = debugIdentifier();
  const std::string described = identifier().description();
  // Equal texts are shown once, as in "LayerStrutNode(x)"; differing ones are joined by a slash.
  if (shown == described) return className() + "(" + shown + ")";
  return className() + "(" + shown + "/" + described + ")";
}

}  // namespace kavrell
