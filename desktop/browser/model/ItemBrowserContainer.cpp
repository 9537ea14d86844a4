/*
 * Loads a container's children, holds back those the view criteria hide, and keeps the shown list
 * in step as criteria, composite or search change. A first request starts a loader on a global
 * queue; the result waits in pending_ until finishLoading installs it in dirNodes_ and fileNodes_.
 * From these, applyVisibility derives childNodes_: visible directories, then visible files, in
 * stored order. Merging relies on that layout, because it computes row numbers from the invisible
 * flags. Search results climb the tree, a container queueing its parent's update when its own hit
 * count changes.
 */
#include "desktop/browser/model/ItemBrowserContainer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/metadata/Metadata.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "desktop/browser/model/ItemBrowserPlaceholder.h"
#include "desktop/browser/model/LayerContainerAggregateSize.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchScanner.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

constexpr const char* kChildNodesKey = "childNodes";
// How many children a loader makes between two looks at the model's state.
constexpr size_t kClosingCheckInterval = 256;

// Tells a merge whether an old node object can go on standing for an item. Both the browser class
// and the layer node class must agree, so a folder that became a package counts as another kind.
// Two nodes without layer nodes match; one with and one without do not. The references taken
// before the second typeid make it compare the dynamic classes behind the pointers.
bool sameKind(const ItemBrowserNode& a, const ItemBrowserNode& b) {
  auto layerA = a.layerNode();
  auto layerB = b.layerNode();
  if (typeid(a) != typeid(b)) return false;
  if (!layerA || !layerB) return layerA == layerB;
  const auto& nodeA = *layerA;
  const auto& nodeB = *layerB;
  return typeid(nodeA) == typeid(nodeB);
}

}  // namespace

ItemBrowserContainer::~ItemBrowserContainer() = default;

// ---- Values ----

std::shared_ptr<LayerContainerNode> ItemBrowserContainer::layerContainerNode() const {
  return std::dynamic_pointer_cast<LayerContainerNode>(layerNode());
}

// An empty or expired weak pointer locks to null and would equal a null node, so callers rule out
// null before asking. Since the comparison is by layer node, a container given a new one through
// replaceLayerNode is read afresh.
bool ItemBrowserContainer::knownUnreadable(const std::shared_ptr<LayerContainerNode>& node) const {
  std::lock_guard guard(unreadableGuard_);
  return unreadableNode_.lock() == node;
}

// There is one slot, and a later failure overwrites the earlier one. The weak reference keeps a
// replaced layer node from being held alive just because it once failed.
void ItemBrowserContainer::rememberUnreadable(const std::shared_ptr<LayerContainerNode>& node) const {
  std::lock_guard guard(unreadableGuard_);
  unreadableNode_ = node;
}

// The values below that come from details all go through here, so a damaged record turns into
// their neutral answers (false, null, nullopt or 0) instead of an exception reaching whoever draws
// the row.
LayerDetailsRef ItemBrowserContainer::readableDetails() const {
  auto node = layerContainerNode();
  if (!node || knownUnreadable(node)) return nullptr;
  try {
    return node->resolvedDetails();
  } catch (const std::exception&) {
    rememberUnreadable(node);
    return nullptr;  // unreadable details: the values that need them are unknown
  }
}

// Asks the layer node itself rather than its details, so it needs its own catch, but it shares the
// memory of failures with readableDetails: a failure in either one silences both for that layer
// node.
bool ItemBrowserContainer::isStrut() const {
  auto node = layerContainerNode();
  if (!node || knownUnreadable(node)) return false;
  try {
    return node->isStrut();
  } catch (const std::exception&) {
    rememberUnreadable(node);
    return false;  // unreadable details: a plain folder
  }
}

bool ItemBrowserContainer::isDamaged() const {
  auto details = readableDetails();
  return details && details->hasPackageFlags(LayerPackageFlags::kDamaged);
}

bool ItemBrowserContainer::isIncomplete() const {
  auto details = readableDetails();
  return details && details->hasPackageFlags(LayerPackageFlags::kIncomplete);
}

std::shared_ptr<Metadata> ItemBrowserContainer::metadata() const {
  auto details = readableDetails();
  return details ? details->metadata() : nullptr;
}

std::optional<PlistDate> ItemBrowserContainer::captureDate() const {
  auto details = readableDetails();
  return details ? details->captureDate() : std::nullopt;
}

int32_t ItemBrowserContainer::iconPackageNumber() const {
  auto details = readableDetails();
  return details ? static_cast<int32_t>(details->iconPackageNumber()) : 0;
}

// -1 stands for an unknown size: no layer node, no model, or a failure while adding up. Unlike
// readableDetails, a failure here is not remembered, so the next call tries again.
int64_t ItemBrowserContainer::aggregateSize() const {
  auto node = layerContainerNode();
  auto model = dataModel();
  if (!node || !model) return -1;
  try {
    return aggregateSizeAssumingCompleteHistory(*node, model->isFirstLayerFirst());
  } catch (const std::exception&) {
    return -1;
  }
}

bool ItemBrowserContainer::hasPlaceholderChildren() const { return childLoadState_.condition() == kLoadingWithPlaceholder; }

// ---- Children ----

std::vector<ItemBrowserNode::Ref> ItemBrowserContainer::childNodes() {
  // On the first call this can block for up to loadWait(); later calls return at once, even while
  // a load is still running. The list may therefore hold nothing but the placeholder. It is copied
  // without childrenGuard_, which suits the main thread, where the list changes; other threads
  // have loadedChildNodes().
  loadChildren();
  return childNodes_;
}

size_t ItemBrowserContainer::countOfChildNodes() {
  loadChildren();
  return childNodes_.size();
}

void ItemBrowserContainer::setChildNodes(std::vector<Ref> nodes) {
  // The guard covers the swap alone. Both announcements stay outside it, because an observer that
  // calls loadedChildNodes() would otherwise lock the same non-recursive mutex again and hang. The
  // indexed mutators below keep the same shape.
  willChangeValueForKey(kChildNodesKey);
  {
    std::lock_guard guard(childrenGuard_);
    childNodes_ = std::move(nodes);
  }
  didChangeValueForKey(kChildNodesKey);
}

ItemBrowserNode::Ref ItemBrowserContainer::objectInChildNodesAtIndex(size_t index) const {
  return index < childNodes_.size() ? childNodes_[index] : nullptr;
}

std::vector<ItemBrowserNode::Ref> ItemBrowserContainer::childNodesAtIndexes(const std::vector<size_t>& indexes) const {
  std::vector<Ref> nodes;
  for (size_t index : indexes)
    if (index < childNodes_.size()) nodes.push_back(childNodes_[index]);
  return nodes;
}

void ItemBrowserContainer::insertObjectInChildNodesAtIndex(const Ref& node, size_t index) {
  insertChildNodesAtIndexes({node}, {index});
}

// Indexes name positions in the finished list and must ascend. With [a, b], nodes {x, y} and
// indexes {0, 2}, x goes in first to give [x, a, b], then y lands at 2 to give [x, a, y, b]. Empty
// input or lists of unequal length change nothing and announce nothing.
void ItemBrowserContainer::insertChildNodesAtIndexes(const std::vector<Ref>& nodes, const std::vector<size_t>& indexes) {
  if (nodes.empty() || nodes.size() != indexes.size()) return;
  willChange(KeyValueChangeKind::Insertion, indexes, kChildNodesKey);
  {
    std::lock_guard guard(childrenGuard_);
    // Ascending final positions: each insertion lands where the final list has it.
    for (size_t k = 0; k < nodes.size(); ++k) {
      // An index beyond the current end is clamped, so the node is appended; begin() plus a larger
      // offset would be undefined.
      size_t at = std::min(indexes[k], childNodes_.size());
      childNodes_.insert(childNodes_.begin() + static_cast<std::ptrdiff_t>(at), nodes[k]);
    }
  }
  didChange(KeyValueChangeKind::Insertion, indexes, kChildNodesKey);
}

void ItemBrowserContainer::removeObjectFromChildNodesAtIndex(size_t index) { removeChildNodesAtIndexes({index}); }

// Indexes refer to the list before the removal and must ascend. Those out of range are dropped
// before the announcement, so observers hear of real rows only.
void ItemBrowserContainer::removeChildNodesAtIndexes(const std::vector<size_t>& indexes) {
  std::vector<size_t> valid;
  for (size_t index : indexes)
    if (index < childNodes_.size()) valid.push_back(index);
  if (valid.empty()) return;
  willChange(KeyValueChangeKind::Removal, valid, kChildNodesKey);
  {
    std::lock_guard guard(childrenGuard_);
    // Erasing from the highest index down keeps the lower ones valid: taking {1, 3} out of [a, b,
    // c, d] erases d, then b, and leaves [a, c]. Going upwards, erasing b first would move d to
    // index 2.
    for (auto index = valid.rbegin(); index != valid.rend(); ++index)
      childNodes_.erase(childNodes_.begin() + static_cast<std::ptrdiff_t>(*index));
  }
  didChange(KeyValueChangeKind::Removal, valid, kChildNodesKey);
}

void ItemBrowserContainer::replaceObjectInChildNodesAtIndex(size_t index, const Ref& node) {
  replaceChildNodesAtIndexes({index}, {node});
}

void ItemBrowserContainer::replaceChildNodesAtIndexes(const std::vector<size_t>& indexes, const std::vector<Ref>& nodes) {
  if (indexes.empty() || indexes.size() != nodes.size()) return;
  // All or nothing: one index out of range cancels the whole replacement before anything is
  // announced.
  for (size_t index : indexes)
    if (index >= childNodes_.size()) return;
  willChange(KeyValueChangeKind::Replacement, indexes, kChildNodesKey);
  {
    std::lock_guard guard(childrenGuard_);
    for (size_t k = 0; k < indexes.size(); ++k) childNodes_[indexes[k]] = nodes[k];
  }
  didChange(KeyValueChangeKind::Replacement, indexes, kChildNodesKey);
}

size_t ItemBrowserContainer::indexOfChildNode(const ItemBrowserNode& node) const {
  for (size_t k = 0; k < childNodes_.size(); ++k)
    if (childNodes_[k].get() == &node) return k;
  return npos;
}

size_t ItemBrowserContainer::countOfLoadedChildNodes() const {
  std::lock_guard guard(childrenGuard_);
  return childNodes_.size();
}

std::vector<ItemBrowserNode::Ref> ItemBrowserContainer::loadedChildNodes() const {
  std::lock_guard guard(childrenGuard_);
  return childNodes_;
}

std::vector<ItemBrowserNode::Ref> ItemBrowserContainer::dirNodes() const { return dirNodes_; }
std::vector<ItemBrowserNode::Ref> ItemBrowserContainer::fileNodes() const { return fileNodes_; }

// ---- Loading ----

void ItemBrowserContainer::loadChildren() { loadChildrenWaiting(loadWait()); }

void ItemBrowserContainer::loadChildrenWaiting(std::chrono::nanoseconds wait) {
  // The condition lock lets one caller through. Whoever finds a state other than kNotLoaded
  // returns without waiting, so code reached during a load cannot start a second loader or block
  // on the first.
  childLoadState_.lock();
  if (childLoadState_.condition() != kNotLoaded) {
    childLoadState_.unlock();
    return;
  }
  // An estimate of 1 makes the progress read 0/1 until the loader knows the number of subnodes.
  // The state must be kLoading, and the lock released, before the loader starts, as the loader
  // takes the same lock to hand over its result.
  estimateCount_ = 1;
  progressCount_ = 0;
  childLoadState_.unlockWithCondition(kLoading);

  // The strong reference in the block keeps the container alive for as long as the loader runs,
  // even if the wait below ends first.
  auto self = std::static_pointer_cast<ItemBrowserContainer>(shared_from_this());
  DispatchGroup group;
  group.async(DispatchQueue::global(DispatchPriority::Default), [self] { self->runLoader(); });
  group.waitFor(wait);

  // The state, not the outcome of the wait, decides who installs the children. If the loader has
  // handed over by now, even just after the wait ran out, it left kLoadedToInstall and the
  // installation happens here, on the calling thread. If the state is still kLoading, the
  // placeholder state set below tells the loader to send finishLoading to the main queue instead.
  // Both sides test and change the state under the lock, so the children are installed once.
  childLoadState_.lock();
  long state = childLoadState_.condition();
  if (state == kLoadedToInstall) {
    childLoadState_.unlock();
    finishLoading();
    return;
  }
  if (state != kLoading) {
    childLoadState_.unlock();
    return;
  }
  // The loader may finish between this line and the next and queue finishLoading. On the main
  // thread that block cannot run until this method has returned, so the placeholder is already at
  // index 0 when finishLoading removes it.
  childLoadState_.unlockWithCondition(kLoadingWithPlaceholder);
  setChildNodes({ItemBrowserPlaceholder::make(self)});
  // Zero steps leave the count alone; the call just sends a progress notification, so a view
  // showing the placeholder can fetch the current fraction.
  postLoadChildrenProgress(0);
}

// Serves both the loader (countProgress true) and the merge on the main thread (false). Without a
// container node or an open model the result is empty. After an exception or a closing model it
// holds whatever was made up to that point.
ItemBrowserContainer::MadeChildren ItemBrowserContainer::makeChildrenOf(const LayerNodeRef& layerNode,
                                                                        bool countProgress, bool& failed) {
  MadeChildren made;
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(layerNode);
  auto model = dataModel();
  if (!container || !model) return made;
  auto self = std::static_pointer_cast<ItemBrowserContainer>(shared_from_this());
  // The criteria change on the main thread: a loader leaves the name states to the
  // finishing step there.
  auto criteria = countProgress ? nullptr : model->viewCriteria();
  if (!model->isOpen()) return made;
  try {
    // Resolving may read the archive; a damaged record raises here or below.
    LayerDetailsRef details = container->resolvedDetails();
    LayerNodeArray subnodes = container->subnodes()->unorderedNodes();
    if (countProgress) {
      {
        childLoadState_.lock();
        // The estimate is one step per subnode, one for the resolving just done, and one never
        // posted, so the fraction stays below 1 until the done notification. With 8 subnodes it
        // starts at 1/10 and ends at 9/10. Files add no steps.
        estimateCount_ = subnodes.size() + 2;
        childLoadState_.unlock();
      }
      postLoadChildrenProgress(1);
    }
    // A model that began closing wants no more: the reader lets go of its lock soon.
    size_t madeCount = 0;
    // The counter runs on through both loops, so the model's state is looked at on every 256th
    // child overall: 100 directories and 200 files give one look, at the 156th file.
    auto closing = [&] { return (++madeCount % kClosingCheckInterval) == 0 && model->state() != BrowserDataModel::kOpen; };
    made.dirs.reserve(subnodes.size());
    for (const LayerNodeRef& subnode : subnodes) {
      if (closing()) return made;
      // A null node is skipped, yet its step is still counted below, which keeps the progress in
      // line with the estimate.
      if (auto node = makeNodeForLayerNode(subnode, self, model, criteria.get())) made.dirs.push_back(std::move(node));
      if (countProgress) postLoadChildrenProgress(1);
    }
    auto files = details ? details->fileList() : nullptr;
    if (files) {
      LayerNodeArray entries = files->unorderedNodes();
      made.files.reserve(entries.size());
      for (const LayerNodeRef& entry : entries) {
        if (closing()) return made;
        if (auto node = makeNodeForLayerNode(entry, self, model, criteria.get())) made.files.push_back(std::move(node));
      }
    }
  } catch (const std::exception& e) {
    // A damaged folder shows what could be read.
    LogLine line = Logr::log(kLogFailure, "Could not read every item of " + compositePath());
    Logr::log(kLogFailure, line, e);
    failed = true;
  }
  return made;
}

void ItemBrowserContainer::runLoader() {
  auto model = dataModel();
  if (!model) return;
  // The open lock is taken before the composite lock and held until this method returns, so it
  // also covers the hand-over at the end.
  auto openLock = model->aquireLock();
  if (!openLock->open()) return;  // closing: nothing is read, the state stays
  bool failed = false;
  MadeChildren made;
  model->lockComposite();
  // Remembered along with the result: finishLoading compares it with the layer node of that moment
  // to see whether the composite was replaced during the read.
  LayerNodeRef readFrom = layerNode();
  try {
    made = makeChildrenOf(readFrom, true, failed);
  } catch (...) {
    // makeChildrenOf swallows std::exception, but anything else passes through it; the composite
    // lock has to be released on that way out too.
    model->unlockComposite();
    throw;
  }
  model->unlockComposite();

  childLoadState_.lock();
  pending_ = std::move(made);
  pendingSource_ = std::move(readFrom);
  // The placeholder state means the waiting caller has gone, so the main queue must finish the
  // job. Otherwise the caller is still to look at the state and will find kLoadedToInstall. The
  // queued block holds a weak reference: a container dropped in the meantime is not revived.
  if (childLoadState_.condition() == kLoadingWithPlaceholder) {
    childLoadState_.unlock();
    std::weak_ptr<ItemBrowserNode> weakSelf = shared_from_this();
    DispatchQueue::main().async([weakSelf] {
      if (auto self = std::static_pointer_cast<ItemBrowserContainer>(weakSelf.lock())) self->finishLoading();
    });
  } else {
    childLoadState_.unlockWithCondition(kLoadedToInstall);
  }
}

void ItemBrowserContainer::finishLoading() {
  auto model = dataModel();
  bool open = model && model->isOpen();
  // Takes the result out under the lock and leaves pending_ and pendingSource_ empty, so the
  // container does not hold the nodes or the old layer node a second time.
  childLoadState_.lock();
  bool placeholderShown = childLoadState_.condition() == kLoadingWithPlaceholder;
  MadeChildren made = std::move(pending_);
  pending_ = {};
  LayerNodeRef readFrom = std::move(pendingSource_);
  pendingSource_.reset();
  if (open) {
    dirNodes_ = std::move(made.dirs);
    fileNodes_ = std::move(made.files);
    // Everything starts out invisible because childNodes_ shows none of these nodes yet.
    // applyVisibility then sees each permitted child as newly visible and announces it.
    invisibleDirs_.assign(dirNodes_.size(), true);
    invisibleFiles_.assign(fileNodes_.size(), true);
    childrenRead_ = true;
  }
  // The state becomes kLoaded even if the model closed and the result is thrown away;
  // childrenRead_ then stays false, which keeps visibility and merging away from the empty lists.
  // Unlocking comes before the notifications, since an observer asking for the progress takes this
  // lock.
  childLoadState_.unlockWithCondition(kLoaded);
  if (!open) return;
  // Name states decide visibility while only matches show; nothing observes these
  // nodes yet, so they are set without announcements.
  auto criteria = model->viewCriteria();
  if (criteria && criteria->isSearching()) {
    for (const Ref& node : dirNodes_) node->presetNameSearchState(*criteria);
    for (const Ref& node : fileNodes_) node->presetNameSearchState(*criteria);
  }
  // The placeholder must go before applyVisibility, whose row numbers count real children from 0.
  // Left in place, it would shift each of them by one and keep childNodes_ from being empty.
  if (placeholderShown) removeObjectFromChildNodesAtIndex(0);
  NotificationCenter::defaultCenter().post(kProgressNotification, static_cast<const void*>(this),
                                           PlistDictionary{{kDoneKey, PlistValue(true)}});
  applyVisibility();
  // The range changed while the loader read the old composite: merge the new one in.
  if (readFrom && readFrom != layerNode()) mergeChildrenOf(layerNode());
  // Comes last because it looks at the shown children, which exist only after the visibility and
  // merge steps. It does nothing unless a search is running.
  evaluateChildSearchStatesIncludingContainers(true);
}

double ItemBrowserContainer::loadingChildNodesProgress() const {
  childLoadState_.lock();
  // The estimate is 0 before the first load, which would make this a division by zero.
  double progress = estimateCount_ == 0 ? 0.0 : double(progressCount_) / double(estimateCount_);
  childLoadState_.unlock();
  return progress;
}

void ItemBrowserContainer::postLoadChildrenProgress(uint64_t steps) {
  childLoadState_.lock();
  progressCount_ += steps;
  childLoadState_.unlock();
  std::weak_ptr<ItemBrowserNode> weakSelf = shared_from_this();
  DispatchQueue::main().async([weakSelf] {
    // Only while the container lives: its address stands for it in the notification.
    if (auto self = weakSelf.lock())
      NotificationCenter::defaultCenter().post(kProgressNotification, static_cast<const void*>(self.get()));
  });
}

// ---- Tree walks ----

void ItemBrowserContainer::performBlock(const NodeBlock& block) {
  // Visits this container first, then files, then directories, hidden children included. It never
  // loads: a container not yet read contributes just itself.
  block(*this);
  for (const Ref& node : fileNodes_) node->performBlock(block);
  for (const Ref& node : dirNodes_) node->performBlock(block);
}

void ItemBrowserContainer::containersPerformBlock(const ContainerBlock& block) {
  block(*this);
  for (const Ref& node : dirNodes_)
    if (auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node)) container->containersPerformBlock(block);
}

// ---- Visibility ----

bool ItemBrowserContainer::visibleUsingCriteria(const RepositoryViewCriteria& criteria) const {
  // Two tests in turn. The criteria may rule the container out altogether; after that it shows if
  // it matches by itself or if the search has not settled on kHoldsNone. A folder with an
  // unrelated name thus stays visible while it holds matches or is still being scanned.
  auto node = layerContainerNode();
  if (!node) return false;
  bool shown = true;  // a folder whose details cannot be read shows, with what it holds
  try {
    shown = criteria.shouldDisplayContainer(*node);
  } catch (const std::exception& e) {
    Logr::log(kLogCurious, e);
  }
  if (!shown) return false;
  return ItemBrowserNode::visibleUsingCriteria(criteria) || containerSearchState_ != kHoldsNone;
}

std::vector<bool> ItemBrowserContainer::invisibleUsing(const RepositoryViewCriteria& criteria,
                                                       const std::vector<Ref>& nodes) const {
  std::vector<bool> invisible(nodes.size());
  for (size_t k = 0; k < nodes.size(); ++k) invisible[k] = !nodes[k]->visibleUsingCriteria(criteria);
  return invisible;
}

// Compares old and new flags and turns the difference into row changes. With directories A, B, C,
// where A and B were shown and now B and C are, the walk records removal {0} and insertion {1}:
// [A, B] becomes [B], then [B, C].
void ItemBrowserContainer::applyVisibility() {
  if (!childrenRead_) return;
  auto model = dataModel();
  auto criteria = model ? model->viewCriteria() : nullptr;
  if (!criteria) return;
  std::vector<bool> newDirs = invisibleUsing(*criteria, dirNodes_);
  std::vector<bool> newFiles = invisibleUsing(*criteria, fileNodes_);
  if (newDirs != invisibleDirs_ || newFiles != invisibleFiles_) {
    if (!childNodes_.empty()) {
      std::vector<size_t> removals;
      std::vector<size_t> insertions;
      std::vector<Ref> inserted;
      // oldPosition counts rows in the list as it is, newPosition rows in the list as it will be.
      // Both run on from directories into files, so file rows follow the directory rows. Removals
      // must be applied before insertions, because insertion indexes assume the vanished rows are
      // gone.
      size_t oldPosition = 0;
      size_t newPosition = 0;
      auto walk = [&](const std::vector<Ref>& nodes, const std::vector<bool>& oldInvisible,
                      const std::vector<bool>& newInvisible) {
        for (size_t k = 0; k < nodes.size(); ++k) {
          bool was = k < oldInvisible.size() ? !oldInvisible[k] : false;
          bool is = !newInvisible[k];
          if (was && is) {
            ++oldPosition;
            ++newPosition;
          } else if (was) {
            removals.push_back(oldPosition++);
          } else if (is) {
            insertions.push_back(newPosition++);
            inserted.push_back(nodes[k]);
          }
        }
      };
      walk(dirNodes_, invisibleDirs_, newDirs);
      walk(fileNodes_, invisibleFiles_, newFiles);
      removeChildNodesAtIndexes(removals);
      insertChildNodesAtIndexes(inserted, insertions);
    } else {
      // With nothing shown yet, the list is announced as one setting instead of many insertions.
      std::vector<Ref> visible;
      for (size_t k = 0; k < dirNodes_.size(); ++k)
        if (!newDirs[k]) visible.push_back(dirNodes_[k]);
      for (size_t k = 0; k < fileNodes_.size(); ++k)
        if (!newFiles[k]) visible.push_back(fileNodes_[k]);
      if (!visible.empty()) setChildNodes(std::move(visible));
    }
    invisibleDirs_ = std::move(newDirs);
    invisibleFiles_ = std::move(newFiles);
  }
  // Descends even when nothing changed at this level, as a deeper container may still differ.
  // Containers not yet read return at once.
  for (const Ref& node : dirNodes_)
    if (auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node)) container->applyVisibility();
}

// ---- Merging ----

void ItemBrowserContainer::replaceLayerNode(const LayerNodeRef& layerNode) {
  if (layerNode == this->layerNode()) return;
  ItemBrowserNode::replaceLayerNode(layerNode);
  // Children not read yet need no merge: a later load reads the new layer node, and a load already
  // running is caught up by the comparison in finishLoading.
  if (childrenRead_) mergeChildrenOf(layerNode);
}

void ItemBrowserContainer::mergeChildrenOf(const LayerNodeRef& layerNode) {
  bool failed = false;
  MadeChildren made = makeChildrenOf(layerNode, false, failed);

  // Counted before mergeNodes rewrites the flags: files begin at this row in childNodes_, which
  // still has its old layout.
  size_t visibleDirs = static_cast<size_t>(std::count(invisibleDirs_.begin(), invisibleDirs_.end(), false));
  std::vector<size_t> replaceSet;
  std::vector<size_t> removeSet;
  std::vector<size_t> mergeDirs;
  std::vector<size_t> mergeFiles;
  mergeNodes(made.dirs, dirNodes_, invisibleDirs_, replaceSet, mergeDirs, removeSet, 0);
  mergeNodes(made.files, fileNodes_, invisibleFiles_, replaceSet, mergeFiles, removeSet, visibleDirs);
  // Both sets hold rows of the old layout. Replacing moves no row, so it can go first; removing
  // first would make the replacement rows wrong. Directories precede files in the replacements
  // just as in replaceSet. New items are still hidden at this point and appear through
  // applyVisibility.
  if (!replaceSet.empty()) {
    std::vector<Ref> replacements;
    for (size_t k : mergeDirs) replacements.push_back(dirNodes_[k]);
    for (size_t k : mergeFiles) replacements.push_back(fileNodes_[k]);
    replaceChildNodesAtIndexes(replaceSet, replacements);
  }
  if (!removeSet.empty()) removeChildNodesAtIndexes(removeSet);
  applyVisibility();
}

// Say old A, B, C, D with B hidden meet new A, B, E and a C of another kind, at offset 0. A and B
// keep their objects. C's row is 1 and its place in the result 2, so childReplaceSet gets 1 and
// mergeReplaceSet gets 2. D goes, so childRemoveSet gets 2. E is appended hidden, giving A, B, new
// C, E.
void ItemBrowserContainer::mergeNodes(const std::vector<Ref>& newNodes, std::vector<Ref>& oldNodes,
                                      std::vector<bool>& invisible, std::vector<size_t>& childReplaceSet,
                                      std::vector<size_t>& mergeReplaceSet, std::vector<size_t>& childRemoveSet,
                                      size_t childOffset) {
  // New nodes by their identifier within this container.
  std::unordered_multimap<uint64_t, size_t> byIdentifier;
  std::vector<PlistValue> identifiers(newNodes.size());
  for (size_t k = 0; k < newNodes.size(); ++k) {
    identifiers[k] = newNodes[k]->identifier();
    byIdentifier.emplace(FullyQualifiedIdentifier::hashOfNodeIdentifier(identifiers[k]), k);
  }
  std::vector<bool> pending(newNodes.size(), true);
  std::vector<Ref> result;
  std::vector<bool> resultInvisible;
  result.reserve(newNodes.size());
  size_t childPosition = childOffset;  // o's position in childNodes while it is visible
  for (size_t j = 0; j < oldNodes.size(); ++j) {
    const Ref& old = oldNodes[j];
    bool wasVisible = j < invisible.size() && !invisible[j];
    PlistValue identifier = old->identifier();
    size_t match = npos;
    auto [first, last] = byIdentifier.equal_range(FullyQualifiedIdentifier::hashOfNodeIdentifier(identifier));
    for (auto it = first; it != last; ++it) {
      // Equal hashes only propose candidates; the identifiers themselves decide. The pending flag
      // lets a new node be matched once, so duplicates pair off one to one.
      if (pending[it->second] && identifiers[it->second] == identifier) {
        match = it->second;
        break;
      }
    }
    if (match != npos) {
      pending[match] = false;
      const Ref& fresh = newNodes[match];
      if (sameKind(*old, *fresh)) {
        // Keeping the old object preserves what others hold on to, such as its loaded children.
        // For a container this call recurses, merging the level below in the same way.
        old->replaceLayerNode(fresh->layerNode());
        result.push_back(old);
      } else {
        // The item changed kind: the new node takes the old one's row.
        if (wasVisible) {
          childReplaceSet.push_back(childPosition);
          mergeReplaceSet.push_back(result.size());
        }
        result.push_back(fresh);
      }
      resultInvisible.push_back(!wasVisible);
    } else if (wasVisible) {
      childRemoveSet.push_back(childPosition);
    }
    if (wasVisible) ++childPosition;
  }
  for (size_t k = 0; k < newNodes.size(); ++k) {
    if (!pending[k]) continue;
    result.push_back(newNodes[k]);
    resultInvisible.push_back(true);
  }
  oldNodes = std::move(result);
  invisible = std::move(resultInvisible);
}

// ---- Finding ----

ItemBrowserNode::Ref ItemBrowserContainer::itemMatchingIdentifier(const FullyQualifiedIdentifierRef& identifier) {
  return itemMatchingIdentifier(identifier, true, true);
}

ItemBrowserNode::Ref ItemBrowserContainer::itemMatchingIdentifier(const FullyQualifiedIdentifierRef& identifier,
                                                                  bool visible, bool load) {
  if (!identifier) return nullptr;
  if (isEqual(*identifier)) return shared_from_this();
  auto like = likeItemIdentifier();
  // Prunes the search: a container whose own identifier does not contain the wanted one is left
  // before anything is loaded. Without an identifier of its own, it is searched regardless.
  if (like && !like->contains(*identifier)) return nullptr;
  if (load) loadChildren();
  if (visible) {
    for (const Ref& node : loadedChildNodes()) {
      if (auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node)) {
        if (auto found = container->itemMatchingIdentifier(identifier, true, load)) return found;
      } else if (node->isEqual(*identifier)) {
        return node;
      }
    }
    return nullptr;
  }
  // A file here is exactly one level below this container, so files are compared only at that
  // length. At depth 2 an identifier of length 3 may be a file here, while one of length 5 can
  // only lie inside a directory.
  uint64_t depth = like ? like->length() : 0;
  if (identifier->length() == depth + 1) {
    for (const Ref& node : fileNodes_)
      if (node->isEqual(*identifier)) return node;
  }
  for (const Ref& node : dirNodes_) {
    if (auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(node))
      if (auto found = container->itemMatchingIdentifier(identifier, false, load)) return found;
  }
  return nullptr;
}

// ---- Search ----

void ItemBrowserContainer::evaluateSearchState() {
  ItemBrowserNode::evaluateSearchState();
  auto model = dataModel();
  int32_t state = kContainerNotSearching;
  if (model && model->isSearching()) {
    auto scanner = model->searchScanner();
    // With no scanner the result counts as unknown, which leaves the container visible until a
    // scan has settled it.
    switch (scanner ? scanner->searchResultForNode(layerContainerNode()) : SearchScanner::kUnknown) {
      case SearchScanner::kHot: state = kHoldsMatches; break;
      case SearchScanner::kDead: state = kHoldsNone; break;
      default: state = kNotKnownYet; break;
    }
  }
  if (state != containerSearchState_) {
    setContainerSearchState(state);
    queueSearchProgressUpdate();
  }
}

void ItemBrowserContainer::evaluateChildSearchStatesIncludingContainers(bool includingContainers) {
  auto model = dataModel();
  if (!model || !model->isSearching()) return;
  for (const Ref& child : loadedChildNodes())
    if (includingContainers || !child->isContainer()) child->evaluateSearchState();
  queueSearchProgressUpdate();
}

void ItemBrowserContainer::queueSearchProgressUpdate() {
  if (auto model = dataModel())
    model->queueSearchProgressForContainer(std::static_pointer_cast<ItemBrowserContainer>(shared_from_this()));
}

// The sign of the hit count carries its certainty: -5 means exactly 5, 5 means at least 5 so far,
// kSearchHitsUnknown means none found yet but not settled, and 0 means none. Three matching files
// and a folder at -2 give -5; with that folder at 2, the total is 5 and still open.
void ItemBrowserContainer::updateContainerSearchProgress() {
  int64_t hits = 0;
  double progress = 1;
  if (containerSearchState_ == kHoldsMatches || containerSearchState_ == kNotKnownYet) {
    bool unsure = !childrenRead_;
    int64_t count = 0;
    uint64_t containers = 0;
    uint64_t settled = 0;
    for (const Ref& child : loadedChildNodes()) {
      if (child->searchState() == kNameMatches) ++count;
      auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(child);
      if (!container) continue;
      ++containers;
      if (container->containerSearchState_ == kContainerNotSearching) continue;
      int64_t childHits = container->searchHits_;
      // kSearchHitsUnknown is the largest int64_t and would overflow the sum, so it is left out.
      // Being positive, it still marks the total as unsure on the next line.
      if (childHits != kSearchHitsUnknown) count += childHits < 0 ? -childHits : childHits;
      if (childHits > 0) unsure = true;
      if (container->containerSearchState_ != kNotKnownYet) ++settled;
    }
    hits = unsure ? (count == 0 ? kSearchHitsUnknown : count) : -count;
    progress = containers > 0 && settled != containers ? double(settled) / double(containers) : 1.0;
  }
  if (progress != searchProgress_) setSearchProgress(progress);
  // Telling the parent only of a changed count ends the climb at the first ancestor whose total
  // stays the same.
  if (hits != searchHits_) {
    setSearchHits(hits);
    if (auto parent = this->parent()) parent->queueSearchProgressUpdate();
  }
}

std::string ItemBrowserContainer::displaySearchHits() const {
  if (searchHits_ == 0) return "none";
  if (searchHits_ == kSearchHitsUnknown) return "…";
  char text[32];
  if (searchHits_ < 0)
    std::snprintf(text, sizeof text, "%" PRId64, -searchHits_);
  else
    std::snprintf(text, sizeof text, "%" PRId64 "…", searchHits_);
  return text;
}

void ItemBrowserContainer::setContainerSearchState(int32_t state) {
  if (state == containerSearchState_) return;
  willChangeValueForKey("containerSearchState");
  containerSearchState_ = state;
  didChangeValueForKey("containerSearchState");
}

void ItemBrowserContainer::setSearchProgress(double progress) {
  willChangeValueForKey("searchProgress");
  searchProgress_ = progress;
  didChangeValueForKey("searchProgress");
}

void ItemBrowserContainer::setSearchHits(int64_t hits) {
  willChangeValueForKey("searchHits");
  searchHits_ = hits;
  didChangeValueForKey("searchHits");
}

const KeyPathRegistry& ItemBrowserContainer::keyPathRegistry() const {
  // Built once, on first use, and shared by all containers. It is chained to the node registry, so
  // the keys defined there remain reachable.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("ItemBrowserContainer", &nodeKeyPathRegistry());
    r.value<ItemBrowserContainer>("containerSearchState",
                                  [](const ItemBrowserContainer& c) { return c.containerSearchState(); });
    r.value<ItemBrowserContainer>("searchProgress", [](const ItemBrowserContainer& c) { return c.searchProgress(); });
    r.value<ItemBrowserContainer>("searchHits", [](const ItemBrowserContainer& c) { return c.searchHits(); });
    r.affecting("displayName", {"containerSearchState", "searchProgress", "searchHits"});
    return r;
  }();
  return registry;
}

// ---- Subclasses ----

std::optional<std::string> ItemBrowserFolder::metadataKind() const {
  // A missing kind and an empty one are treated alike, so a folder always has a kind to show.
  auto kind = ItemBrowserContainer::metadataKind();
  return kind && !kind->empty() ? kind : std::optional<std::string>("Folder");
}

std::optional<std::string> ItemBrowserFolder::dragType() const {
  auto type = ItemBrowserContainer::dragType();
  return type ? type : std::optional<std::string>("fold");
}

int32_t ItemBrowserFolder::placeholderIconPackageNumber() const {
  return isStrut() ? kGenericStrutFolderIcon : kGenericFolderIcon;
}

int64_t ItemBrowserFolder::aggregateSize() const { return isExcluded() ? -1 : ItemBrowserContainer::aggregateSize(); }

// Without a model or criteria the answer is false, so the package then counts as a plain document.
bool ItemBrowserPackage::isFolder() const {
  auto model = dataModel();
  auto criteria = model ? model->viewCriteria() : nullptr;
  return criteria && criteria->showPackageContents();
}

int32_t ItemBrowserPackage::placeholderIconPackageNumber() const {
  return isStrut() ? kGenericStrutDocumentIcon : kGenericDocumentIcon;
}

bool ItemBrowserVolume::isLeaf() const {
  // Looks two levels up: the parent is the owner and the grandparent the root. If either is
  // missing, or the root is of another class, the volume is not a leaf and can be opened.
  auto owner = parent();
  auto root = owner ? std::dynamic_pointer_cast<ItemBrowserRoot>(owner->parent()) : nullptr;
  return root && root->stumpsOnly();
}

int32_t ItemBrowserVolume::placeholderIconPackageNumber() const {
  return isStrut() ? kGenericStrutHardDiskIcon : kGenericHardDiskIcon;
}

}  // namespace kavrell
