/*
 * Keeps the subnodes of a layer directory in a plain array, with sorted views by name and by
 * package number that are built when a lookup on a long list first needs them. One lock guards the
 * array, the views and the change counters, but nodes are asked for their names and numbers only
 * while it is free. Lookups therefore copy a snapshot, work on that, and store the new view only
 * if the counters show that it still fits. Once the name view has grown past a limit, adding a
 * node moves on to a huge list.
 */
#include "repository/layer/LayerBigSubnodeList.h"

#include <algorithm>

#include "repository/layer/LayerHugeSubnodeList.h"

namespace kavrell {

namespace {

bool nameBefore(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // No name sorts first; names compare as byte strings (Linux names are bytes).
  return a < b;
}

}  // namespace

LayerBigSubnodeList::LayerBigSubnodeList(LayerNodeArray nodes) : nodes_(std::move(nodes)) {
  // Later code calls each node without a check, so null entries must not get in; setMutableNodes
  // and mutatedListAddingNode keep the same rule.
  std::erase(nodes_, nullptr);
}

LayerBigSubnodeList::~LayerBigSubnodeList() = default;

void LayerBigSubnodeList::reserve(uint64_t capacity) {
  std::lock_guard guard(lock_);
  nodes_.reserve(capacity);
}

// ---- Views ----

LayerBigSubnodeList::NameView LayerBigSubnodeList::buildNameView(const LayerNodeArray& nodes) {
  // Names are fetched once per node, before sorting, so the comparisons work on stored copies. The
  // stable sort leaves nodes of equal name in list order.
  NameView view;
  view.reserve(nodes.size());
  for (const auto& node : nodes) view.push_back({node->name(), node});
  std::stable_sort(view.begin(), view.end(),
                   [](const NameEntry& a, const NameEntry& b) { return nameBefore(a.name, b.name); });
  return view;
}

LayerBigSubnodeList::PackageView LayerBigSubnodeList::buildPackageView(const LayerNodeArray& nodes) {
  PackageView view;
  view.reserve(nodes.size());
  for (const auto& node : nodes) {
    // Number 0 means that a node has no package number, so such nodes stay out of the view; adding
    // a node follows the same rule.
    if (const uint32_t number = node->packageNumber(); number != 0) view.push_back({number, node});
  }
  std::stable_sort(view.begin(), view.end(),
                   [](const PackageEntry& a, const PackageEntry& b) { return a.number < b.number; });
  return view;
}

LayerNodeRef LayerBigSubnodeList::searchName(const NameView& view, const Name& name) {
  const auto at = std::lower_bound(view.begin(), view.end(), name,
                                   [](const NameEntry& entry, const Name& sought) { return nameBefore(entry.name, sought); });
  // The lower bound is the first of several equal names, which is also the node that a scan from
  // the front would find.
  return at != view.end() && at->name == name ? at->node : nullptr;
}

LayerNodeRef LayerBigSubnodeList::searchPackage(const PackageView& view, uint32_t number) {
  const auto at = std::lower_bound(view.begin(), view.end(), number,
                                   [](const PackageEntry& entry, uint32_t sought) { return entry.number < sought; });
  return at != view.end() && at->number == number ? at->node : nullptr;
}

bool LayerBigSubnodeList::unchangedSinceLocked(const Snapshot& snapshot, bool packageNumbersMatter) const {
  // The generation changes when nodes are added or replaced, the epoch when package numbers
  // change. A name view does not depend on numbers and may ignore the epoch.
  return snapshot.generation == generation_ && (!packageNumbersMatter || snapshot.packageEpoch == packageEpoch_);
}

void LayerBigSubnodeList::insertIntoNameViewLocked(const LayerNodeRef& node, const Name& name) {
  // The upper bound puts a new node behind those of equal name, so lookups keep finding the
  // earlier one. With names a, c, c a further c goes to index 3, and b to index 1.
  const auto at = std::upper_bound(nameView_->begin(), nameView_->end(), name,
                                   [](const Name& sought, const NameEntry& entry) { return nameBefore(sought, entry.name); });
  // Taken before the insertion, which makes the iterator invalid. While the array is in name
  // order, the same index is right for both.
  const auto index = at - nameView_->begin();
  nameView_->insert(at, {name, node});
  if (nodesInNameOrder_) {
    nodes_.insert(nodes_.begin() + index, node);
  } else {
    adoptNameOrderLocked();  // the view holds the node already
  }
}

void LayerBigSubnodeList::insertIntoPackageViewLocked(const LayerNodeRef& node, uint32_t number) {
  const auto at = std::upper_bound(packageView_->begin(), packageView_->end(), number,
                                   [](uint32_t sought, const PackageEntry& entry) { return sought < entry.number; });
  packageView_->insert(at, {number, node});
}

void LayerBigSubnodeList::adoptNameOrderLocked() {
  if (!nameView_ || nodesInNameOrder_) return;
  nodes_.clear();
  nodes_.reserve(nameView_->size());
  for (const auto& entry : *nameView_) nodes_.push_back(entry.node);
  nodesInNameOrder_ = true;
}

void LayerBigSubnodeList::dropCachesLocked() {
  nameView_.reset();
  packageView_.reset();
  // The flag must fall together with the view: left set, it would claim that the array already
  // matches a view built later.
  nodesInNameOrder_ = false;
}

void LayerBigSubnodeList::dropPackageCachesLocked() { packageView_.reset(); }

// ---- Contents ----

uint64_t LayerBigSubnodeList::count() const {
  std::lock_guard guard(lock_);
  return nodes_.size();
}

LayerNodeArray LayerBigSubnodeList::unorderedNodes() const {
  std::lock_guard guard(lock_);
  return nodes_;
}

// The caller gets a copy, so changes to it reach this list only through setMutableNodes.
LayerNodeArray LayerBigSubnodeList::mutableNodes() { return unorderedNodes(); }

LayerNodeArray LayerBigSubnodeList::enumerationNodes() {
  std::lock_guard guard(lock_);
  // Uses the name order only if a view already exists; none is built for an enumeration.
  adoptNameOrderLocked();
  return nodes_;
}

LayerNodeArray LayerBigSubnodeList::alphabeticalNodes() {
  Snapshot snapshot;
  {
    std::lock_guard guard(lock_);
    if (nameView_) {
      adoptNameOrderLocked();
      return nodes_;
    }
    snapshot = snapshotLocked();
  }
  NameView view = buildNameView(snapshot.nodes);
  LayerNodeArray ordered;
  ordered.reserve(view.size());
  for (const auto& entry : view) ordered.push_back(entry.node);
  std::lock_guard guard(lock_);
  // The result is right for the snapshot in any case. The view is kept only if no other thread
  // stored one or changed the list meanwhile.
  if (!nameView_ && unchangedSinceLocked(snapshot, false)) nameView_ = std::move(view);
  return ordered;
}

void LayerBigSubnodeList::setMutableNodes(LayerNodeArray nodes) {
  std::erase(nodes, nullptr);
  std::lock_guard guard(lock_);
  nodes_ = std::move(nodes);
  dropCachesLocked();
  ++generation_;
}

void LayerBigSubnodeList::packageNumbersDidMutate() {
  std::lock_guard guard(lock_);
  dropPackageCachesLocked();
  // Also stops a lookup that is now building a view from old numbers from storing it.
  ++packageEpoch_;
}

LayerSubnodeListRef LayerBigSubnodeList::mutatedListAddingNode(const LayerNodeRef& node) {
  if (!node) return shared_from_this();
  // Name is itself optional, so the outer optional says whether the name was read. A node without
  // a name thus counts as read and does not keep the loop going.
  std::optional<Name> name;
  std::optional<uint32_t> number;
  for (;;) {
    std::shared_ptr<LayerHugeSubnodeList> huge;
    {
      std::lock_guard guard(lock_);
      // This list stays as it is and does not receive the node, so callers must go on with the
      // returned list.
      if (nameView_ && nameView_->size() > kHugeNameViewCount) {
        LayerNodeArray ordered;
        ordered.reserve(nameView_->size());
        for (const auto& entry : *nameView_) ordered.push_back(entry.node);
        huge = std::make_shared<LayerHugeSubnodeList>(std::move(ordered));
      } else {
        const bool needName = nameView_.has_value();
        const bool needNumber = packageView_.has_value();
        if ((!needName || name) && (!needNumber || number)) {
          if (needName) {
            insertIntoNameViewLocked(node, *name);
          } else {
            nodes_.push_back(node);
          }
          if (needNumber && *number != 0) insertIntoPackageViewLocked(node, *number);
          ++generation_;
          return shared_from_this();
        }
      }
    }
    if (huge) return huge->mutatedListAddingNode(node);
    // The views need the node's keys: read them without the lock, then try again (a view
    // may have appeared meanwhile and need a key not read yet).
    if (!name) name = node->name();
    if (!number) number = node->packageNumber();
  }
}

// ---- Lookups ----

LayerNodeRef LayerBigSubnodeList::nodeMatchingIdentifier(const PlistValue& identifier) {
  LayerNodeRef first;
  {
    std::lock_guard guard(lock_);
    if (!nodes_.empty()) first = nodes_.front();
  }
  // The first node speaks for the whole list; an empty list or another kind of identifier goes to
  // the general search.
  if (first && first->identifierIsName() && identifier.isString()) {
    return nodeMatchingName(*identifier.string());
  }
  return LayerSubnodeList::nodeMatchingIdentifier(identifier);
}

LayerNodeRef LayerBigSubnodeList::nodeMatchingName(const std::optional<std::string>& name) {
  Snapshot snapshot;
  {
    std::lock_guard guard(lock_);
    if (nameView_) return searchName(*nameView_, name);
    snapshot = snapshotLocked();
  }
  // For a short list a scan is enough, and no view is built or kept.
  if (snapshot.nodes.size() < kBinaryNameSearchCount) {
    for (const auto& node : snapshot.nodes) {
      if (node->name() == name) return node;
    }
    return nullptr;
  }
  NameView view = buildNameView(snapshot.nodes);
  LayerNodeRef found = searchName(view, name);
  std::lock_guard guard(lock_);
  if (!nameView_ && unchangedSinceLocked(snapshot, false)) nameView_ = std::move(view);
  return found;
}

LayerNodeRef LayerBigSubnodeList::nodeMatchingPackageNumber(uint32_t packageNumber) {
  Snapshot snapshot;
  {
    std::lock_guard guard(lock_);
    if (packageView_) return searchPackage(*packageView_, packageNumber);
    snapshot = snapshotLocked();
  }
  if (snapshot.nodes.size() < kBinaryPackageSearchCount) {
    for (const auto& node : snapshot.nodes) {
      if (node->packageNumber() == packageNumber) return node;
    }
    return nullptr;
  }
  PackageView view = buildPackageView(snapshot.nodes);
  LayerNodeRef found = searchPackage(view, packageNumber);
  std::lock_guard guard(lock_);
  // Unlike for names, the epoch counts here, because a number may have changed after it was read
  // for this view.
  if (!packageView_ && unchangedSinceLocked(snapshot, true)) packageView_ = std::move(view);
  return found;
}

}  // namespace kavrell
