/*
 * Holds nodes in one array and answers lookups by scanning it while it is short, or by binary
 * search in a sorted view built on the first lookup that needs one. keyAllNodes does the building:
 * it copies the array under the lock, reads the keys unlocked, and lets its caller install the
 * result only if the epochs still match. Additions insert into views that exist and advance
 * generation_, which sends a build in progress back to catch up. Replaced content or changed
 * package numbers drop views and advance an epoch, which ends such a build.
 */
#include "catalog/layer/LayerBigSubnodeList.h"

#include <algorithm>
#include <unordered_map>

#include "catalog/layer/LayerHugeSubnodeList.h"

namespace kavrell {

namespace {

// Attempts at bringing a view up to date with nodes added while it was built.
constexpr int kCatchUpAttempts = 8;

bool nameBefore(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // No name sorts first; names compare as byte strings (Linux names are bytes).
  return a < b;
}

}  // namespace

LayerBigSubnodeList::LayerBigSubnodeList(LayerNodeArray nodes) : nodes_(std::move(nodes)) {
  // Null entries go because the key readers and searches dereference nodes without a check;
  // setMutableNodes filters the same way.
  std::erase(nodes_, nullptr);
}

LayerBigSubnodeList::~LayerBigSubnodeList() = default;

void LayerBigSubnodeList::reserve(uint64_t capacity) {
  std::lock_guard guard(lock_);
  nodes_.reserve(capacity);
}

// ---- Views ----

bool LayerBigSubnodeList::keyAllNodes(Key key, bool sorted, KeyedNodes& keyed, const std::function<void()>& useLocked) {
  Snapshot snapshot;
  {
    std::lock_guard guard(lock_);
    snapshot = snapshotLocked();
  }
  const auto keyOf = [key](const LayerNodeRef& node) {
    KeyedNode entry{.node = node};
    if (key == Key::Name) {
      entry.name = node->name();
    } else {
      entry.number = node->packageNumber();
    }
    return entry;
  };
  keyed.clear();
  keyed.reserve(snapshot.nodes.size());
  for (const auto& node : snapshot.nodes) keyed.push_back(keyOf(node));

  for (int attempt = 0;; ++attempt) {
    if (sorted) {
      // The sort is stable, so nodes with equal keys stay in the order they were read and a binary
      // search finds the first of them, as the linear scan would. It runs before each exit below,
      // because callers search `keyed` even after a false answer.
      std::stable_sort(keyed.begin(), keyed.end(), [key](const KeyedNode& a, const KeyedNode& b) {
        return key == Key::Name ? nameBefore(a.name, b.name) : a.number < b.number;
      });
    }
    LayerNodeArray current;
    {
      std::lock_guard guard(lock_);
      if (contentEpoch_ != snapshot.contentEpoch) return false;
      if (key == Key::PackageNumber && packageEpoch_ != snapshot.packageEpoch) return false;
      if (generation_ == snapshot.generation) {
        // The callback runs with the lock held, so it must not call methods that take the lock
        // again. It may move `keyed` away, so after true the caller reads the installed view and
        // not its own.
        useLocked();
        return true;
      }
      // Attempts 0 to 7 may each catch up once; the ninth check, at attempt 8, gives up with
      // `keyed` sorted.
      if (attempt == kCatchUpAttempts) return false;
      snapshot = snapshotLocked();
    }
    // Only additions happened since: key the nodes (each occurrence) not keyed yet.
    std::unordered_map<const LayerNode*, uint64_t> keyedCount;
    // Counting occurrences keeps a node that is listed twice. With A keyed once and a snapshot of
    // A, A, B, the first A uses up the count, and the second A and B are appended.
    for (const auto& entry : keyed) ++keyedCount[entry.node.get()];
    for (const auto& node : snapshot.nodes) {
      auto& count = keyedCount[node.get()];
      if (count > 0) {
        --count;
      } else {
        keyed.push_back(keyOf(node));
      }
    }
  }
}

LayerNodeRef LayerBigSubnodeList::searchName(const KeyedNodes& view, const Name& name) {
  // lower_bound gives the first entry not before the name, which may be a later name: seeking "b"
  // among "a" and "c" lands on "c", so equality is checked before answering.
  const auto at = std::lower_bound(view.begin(), view.end(), name,
                                   [](const KeyedNode& entry, const Name& sought) { return nameBefore(entry.name, sought); });
  return at != view.end() && at->name == name ? at->node : nullptr;
}

LayerNodeRef LayerBigSubnodeList::searchPackage(const KeyedNodes& view, uint32_t number) {
  if (number == 0) return nullptr;  // nodes without a package are not looked up by number
  const auto at = std::lower_bound(view.begin(), view.end(), number,
                                   [](const KeyedNode& entry, uint32_t sought) { return entry.number < sought; });
  return at != view.end() && at->number == number ? at->node : nullptr;
}

void LayerBigSubnodeList::insertIntoNameViewLocked(const LayerNodeRef& node, const Name& name) {
  // upper_bound puts the node after those of the same name, so the one found until now is still
  // found. Adding "b" to a, b, b, c gives index 3.
  const auto at = std::upper_bound(nameView_->begin(), nameView_->end(), name,
                                   [](const Name& sought, const KeyedNode& entry) { return nameBefore(sought, entry.name); });
  // Taken before the insertion, which may reallocate the view and invalidate the iterator.
  const auto index = at - nameView_->begin();
  nameView_->insert(at, KeyedNode{.name = name, .node = node});
  if (nodesInNameOrder_) {
    nodes_.insert(nodes_.begin() + index, node);
  } else {
    adoptNameOrderLocked();  // the view holds the node already
  }
}

void LayerBigSubnodeList::insertIntoPackageViewLocked(const LayerNodeRef& node, uint32_t number) {
  const auto at = std::upper_bound(packageView_->begin(), packageView_->end(), number,
                                   [](uint32_t sought, const KeyedNode& entry) { return sought < entry.number; });
  packageView_->insert(at, KeyedNode{.number = number, .node = node});
}

// A view installed by nodeMatchingName leaves the array's order alone until an enumeration, an
// alphabetical listing or an insertion comes here. The nodes stay the same, so generation_ does
// not change.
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
  // Left true, this would stop the next name view from giving the array its order, and additions
  // would be inserted at an index that does not fit the array.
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

LayerNodeArray LayerBigSubnodeList::mutableNodes() { return unorderedNodes(); }

LayerNodeArray LayerBigSubnodeList::enumerationNodes() {
  std::lock_guard guard(lock_);
  adoptNameOrderLocked();
  return nodes_;
}

LayerNodeArray LayerBigSubnodeList::alphabeticalNodes() {
  {
    std::lock_guard guard(lock_);
    if (nameView_) {
      adoptNameOrderLocked();
      return nodes_;
    }
  }
  KeyedNodes view;
  LayerNodeArray ordered;
  const bool installed = keyAllNodes(Key::Name, true, view, [&] {
    // Another thread may have installed a view during the build; additions have kept that one
    // current, so it stays.
    if (!nameView_) nameView_ = std::move(view);
    adoptNameOrderLocked();
    ordered = nodes_;
  });
  if (!installed) {
    ordered.reserve(view.size());
    for (const auto& entry : view) ordered.push_back(entry.node);
  }
  return ordered;
}

void LayerBigSubnodeList::setMutableNodes(LayerNodeArray nodes) {
  std::erase(nodes, nullptr);
  // Nodes let go here are released after the lock (releasing a subtree is not quick).
  LayerNodeArray previous;
  // Locals are destroyed in reverse order, so the guard, declared after `previous`, unlocks before
  // the old nodes are let go.
  std::lock_guard guard(lock_);
  previous.swap(nodes_);
  nodes_ = std::move(nodes);
  dropCachesLocked();
  ++generation_;
  ++contentEpoch_;
}

void LayerBigSubnodeList::packageNumbersDidMutate() {
  std::lock_guard guard(lock_);
  dropPackageCachesLocked();
  // A package view being built from the old numbers sees this change and is not installed. Name
  // views do not depend on it and stay.
  ++packageEpoch_;
}

// The caller must go on with the list returned, which may be a new one that leaves this list
// unchanged. Once both keys are read, the second pass of the loop is sure to finish.
LayerSubnodeListRef LayerBigSubnodeList::mutatedListAddingNode(const LayerNodeRef& node) {
  if (!node) return shared_from_this();
  std::optional<Name> name;
  std::optional<uint32_t> number;
  for (;;) {
    std::shared_ptr<LayerHugeSubnodeList> huge;
    {
      std::lock_guard guard(lock_);
      // A view of 2048 nodes still takes one more; at 2049 the next addition goes to a huge list.
      if (nameView_ && nameView_->size() > kHugeNameViewCount) {
        LayerNodeArray ordered;
        ordered.reserve(nameView_->size());
        for (const auto& entry : *nameView_) ordered.push_back(entry.node);
        huge = std::make_shared<LayerHugeSubnodeList>(std::move(ordered));
      } else if ((!nameView_ || name) && (!packageView_ || number)) {
        if (nameView_) {
          insertIntoNameViewLocked(node, *name);
        } else {
          nodes_.push_back(node);
        }
        // Built views hold nodes numbered 0, but added ones are left out; searchPackage returns
        // nothing for 0 either way.
        if (packageView_ && *number != 0) insertIntoPackageViewLocked(node, *number);
        ++generation_;
        return shared_from_this();
      }
    }
    if (huge) return huge->mutatedListAddingNode(node);
    // The views need the node's keys: read them without the lock, then try again (a view
    // may have appeared meanwhile that needs a key not read yet).
    if (!name) name = node->name();
    if (!number) number = node->packageNumber();
  }
}

// Tells whether an addition would read the new node's keys, so its conditions must follow those of
// mutatedListAddingNode.
bool LayerBigSubnodeList::asksAddedNodes() {
  std::lock_guard guard(lock_);
  // A name view past the huge threshold hands the addition to a new huge list instead.
  if (nameView_) return nameView_->size() <= kHugeNameViewCount;
  return packageView_.has_value();
}

// ---- Lookups ----

LayerNodeRef LayerBigSubnodeList::nodeMatchingIdentifier(const PlistValue& identifier) {
  LayerNodeRef first;
  {
    std::lock_guard guard(lock_);
    if (!nodes_.empty()) first = nodes_.front();
  }
  // The first node speaks for the whole list in deciding whether identifiers are names. It was
  // copied out so that it is asked without the lock.
  if (first && first->identifierIsName() && identifier.isString()) {
    return nodeMatchingName(*identifier.string());
  }
  return LayerSubnodeList::nodeMatchingIdentifier(identifier);
}

LayerNodeRef LayerBigSubnodeList::nodeMatchingName(const std::optional<std::string>& name) {
  LayerNodeArray nodes;
  bool linear = false;
  {
    std::lock_guard guard(lock_);
    if (nameView_) return searchName(*nameView_, name);
    // 39 nodes are scanned and 40 get a view. The array is copied only for the scan, since
    // keyAllNodes takes its own snapshot.
    linear = nodes_.size() < kBinaryNameSearchCount;
    if (linear) nodes = nodes_;
  }
  if (linear) {
    for (const auto& node : nodes) {
      if (node->name() == name) return node;
    }
    return nullptr;
  }
  KeyedNodes view;
  LayerNodeRef found;
  const bool installed = keyAllNodes(Key::Name, true, view, [&] {
    if (!nameView_) nameView_ = std::move(view);
    found = searchName(*nameView_, name);
  });
  // Without installation the callback did not run, so `view` is still whole and sorted.
  return installed ? found : searchName(view, name);
}

LayerNodeRef LayerBigSubnodeList::nodeMatchingPackageNumber(uint32_t packageNumber) {
  LayerNodeArray nodes;
  bool linear = false;
  {
    std::lock_guard guard(lock_);
    if (packageView_) return searchPackage(*packageView_, packageNumber);
    linear = nodes_.size() < kBinaryPackageSearchCount;
    if (linear) nodes = nodes_;
  }
  if (linear) {
    for (const auto& node : nodes) {
      if (node->packageNumber() == packageNumber) return node;
    }
    return nullptr;
  }
  KeyedNodes view;
  LayerNodeRef found;
  const bool installed = keyAllNodes(Key::PackageNumber, true, view, [&] {
    if (!packageView_) packageView_ = std::move(view);
    found = searchPackage(*packageView_, packageNumber);
  });
  return installed ? found : searchPackage(view, packageNumber);
}

}  // namespace kavrell
