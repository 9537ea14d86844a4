// ItemBrowserContainer: the browser node of everything with children (the composite's
// root, owners, volumes, folders, packages). Reads its children only when first asked,
// on the default global queue, waiting a bounded time; past that it shows one
// "Collating…" placeholder until loading ends. Keeps every child read, shows those the
// criteria let through, reports every change of childNodes as indexed insertions,
// removals and replacements, and merges a new composite's children into the old ones,
// keeping the node objects of items that still exist.
//
// Threads: childNodes, the invisible sets and the search fields change on the main
// thread only; the loader runs on a global queue under the model's open lock and
// composite lock; childLoadState (a condition lock) guards the state, the counters and
// the hand-over of the finished children.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/browser/model/ItemBrowserNode.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

class LayerContainerNode;
class LayerDetails;

class ItemBrowserContainer : public ItemBrowserNode {
 public:
  using ContainerBlock = std::function<void(ItemBrowserContainer& container)>;

  // Load states.
  enum LoadState : long { kNotLoaded = 0, kLoading = 1, kLoadingWithPlaceholder = 2, kLoadedToInstall = 3, kLoaded = 4 };
  // Container search states.
  enum ContainerSearchState : int32_t { kContainerNotSearching = 0, kHoldsMatches = 1, kHoldsNone = 2, kNotKnownYet = 3 };
  static constexpr int64_t kSearchHitsUnknown = std::numeric_limits<int64_t>::max();
  static constexpr std::chrono::nanoseconds kLoadWait{500000000};
  static constexpr const char* kProgressNotification = "ItemBrowserContainerProgress";
  static constexpr const char* kDoneKey = "done";

  using ItemBrowserNode::ItemBrowserNode;
  ~ItemBrowserContainer() override;
  std::string className() const override { return "ItemBrowserContainer"; }

  // ---- Values ----
  std::shared_ptr<LayerContainerNode> layerContainerNode() const;
  bool isContainer() const override { return true; }
  bool isStrut() const override;
  bool isDamaged() const override;
  bool isIncomplete() const override;
  std::shared_ptr<Metadata> metadata() const override;
  std::optional<PlistDate> captureDate() const override;
  int32_t iconPackageNumber() const override;
  int64_t aggregateSize() const override;
  bool hasPlaceholderChildren() const;

  // ---- Children ----
  // Loads when needed, then the visible children.
  std::vector<Ref> childNodes() override;
  size_t countOfChildNodes() override;
  // Stores a copy (announced as a setting).
  void setChildNodes(std::vector<Ref> nodes);
  // Indexed access without loading; mutators announce indexed changes.
  Ref objectInChildNodesAtIndex(size_t index) const;
  std::vector<Ref> childNodesAtIndexes(const std::vector<size_t>& indexes) const;
  void insertObjectInChildNodesAtIndex(const Ref& node, size_t index) override;
  void insertChildNodesAtIndexes(const std::vector<Ref>& nodes, const std::vector<size_t>& indexes);
  void removeObjectFromChildNodesAtIndex(size_t index) override;
  void removeChildNodesAtIndexes(const std::vector<size_t>& indexes);
  void replaceObjectInChildNodesAtIndex(size_t index, const Ref& node) override;
  void replaceChildNodesAtIndexes(const std::vector<size_t>& indexes, const std::vector<Ref>& nodes);
  // Position in childNodes by identity; npos when absent.
  size_t indexOfChildNode(const ItemBrowserNode& node) const;
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Never load.
  size_t countOfLoadedChildNodes() const;
  std::vector<Ref> loadedChildNodes() const;
  // Every child read (visible or not); empty until loaded.
  std::vector<Ref> dirNodes() const;
  std::vector<Ref> fileNodes() const;

  // ---- Loading ----
  void loadChildren();
  virtual void loadChildrenWaiting(std::chrono::nanoseconds wait);
  double loadingChildNodesProgress() const;
  void postLoadChildrenProgress(uint64_t steps);
  long childLoadState() const { return childLoadState_.condition(); }
  // The wait that loadChildren uses.
  virtual std::chrono::nanoseconds loadWait() const { return kLoadWait; }

  // ---- Tree walks ----
  void performBlock(const NodeBlock& block) override;
  void containersPerformBlock(const ContainerBlock& block);

  // ---- Visibility and merging (main thread) ----
  bool visibleUsingCriteria(const RepositoryViewCriteria& criteria) const override;
  void applyVisibility();
  void replaceLayerNode(const LayerNodeRef& layerNode) override;

  // ---- Finding ----
  Ref itemMatchingIdentifier(const FullyQualifiedIdentifierRef& identifier) override;
  Ref itemMatchingIdentifier(const FullyQualifiedIdentifierRef& identifier, bool visible, bool loadChildren);

  // ---- Search (main thread) ----
  void evaluateSearchState() override;
  void evaluateChildSearchStatesIncludingContainers(bool includingContainers);
  void updateContainerSearchProgress();
  void queueSearchProgressUpdate();
  std::string displaySearchHits() const;
  int32_t containerSearchState() const { return containerSearchState_; }
  void setContainerSearchState(int32_t state);
  double searchProgress() const { return searchProgress_; }
  void setSearchProgress(double progress);
  int64_t searchHits() const { return searchHits_; }
  void setSearchHits(int64_t hits);

  const KeyPathRegistry& keyPathRegistry() const override;

 protected:
  // Children made from a layer node: its subnodes, and its resolved details' files.
  struct MadeChildren {
    std::vector<Ref> dirs;
    std::vector<Ref> files;
  };

 private:
  void runLoader();
  void finishLoading();
  // Merges the children of a new layer node into those read before.
  void mergeChildrenOf(const LayerNodeRef& layerNode);
  // Makes the nodes of the layer node's children; a damaged record ends the list early
  // (logged) and sets failed.
  MadeChildren makeChildrenOf(const LayerNodeRef& layerNode, bool countProgress, bool& failed);
  void mergeNodes(const std::vector<Ref>& newNodes, std::vector<Ref>& oldNodes, std::vector<bool>& invisible,
                  std::vector<size_t>& childReplaceSet, std::vector<size_t>& mergeReplaceSet,
                  std::vector<size_t>& childRemoveSet, size_t childOffset);
  std::vector<bool> invisibleUsing(const RepositoryViewCriteria& criteria, const std::vector<Ref>& nodes) const;
  // The details of the folder's layer node; nullptr when they cannot be read. A failure
  // is remembered for that layer node, so drawing the row again does not read again.
  std::shared_ptr<LayerDetails> readableDetails() const;
  bool knownUnreadable(const std::shared_ptr<LayerContainerNode>& node) const;
  void rememberUnreadable(const std::shared_ptr<LayerContainerNode>& node) const;

  mutable std::mutex unreadableGuard_;
  mutable std::weak_ptr<LayerContainerNode> unreadableNode_;  // guarded by unreadableGuard_
  mutable std::mutex childrenGuard_;  // childNodes_ for readers off the main thread
  std::vector<Ref> childNodes_;
  std::vector<Ref> dirNodes_;
  std::vector<Ref> fileNodes_;
  bool childrenRead_ = false;  // dirNodes_/fileNodes_ are set
  std::vector<bool> invisibleDirs_;
  std::vector<bool> invisibleFiles_;
  mutable ConditionLock childLoadState_{kNotLoaded};
  uint64_t progressCount_ = 0;   // guarded by childLoadState_
  uint64_t estimateCount_ = 0;   // guarded by childLoadState_
  MadeChildren pending_;          // the loader's result, guarded by childLoadState_
  LayerNodeRef pendingSource_;    // the layer node it read, guarded by childLoadState_
  int32_t containerSearchState_ = kContainerNotSearching;
  double searchProgress_ = 0;
  int64_t searchHits_ = 0;
};

// The composite's root (the top of the item views, or the volume list's root).
class ItemBrowserRoot : public ItemBrowserContainer {
 public:
  using ItemBrowserContainer::ItemBrowserContainer;
  std::string className() const override { return "ItemBrowserRoot"; }
  std::optional<std::string> dragType() const override { return std::string("klroot"); }
  // Set on the volumes root: there owners open and volumes do not.
  bool stumpsOnly() const { return stumpsOnly_; }
  void setStumpsOnly(bool on) { stumpsOnly_ = on; }

 private:
  bool stumpsOnly_ = false;
};

// A captured folder (or a strut standing for one).
class ItemBrowserFolder : public ItemBrowserContainer {
 public:
  using ItemBrowserContainer::ItemBrowserContainer;
  std::string className() const override { return "ItemBrowserFolder"; }
  bool isFolder() const override { return true; }
  std::optional<std::string> metadataKind() const override;
  std::optional<std::string> dragType() const override;
  int32_t placeholderIconPackageNumber() const override;
  // -1 when the folder is excluded.
  int64_t aggregateSize() const override;
};

// A folder that the file manager shows as one document.
class ItemBrowserPackage : public ItemBrowserFolder {
 public:
  using ItemBrowserFolder::ItemBrowserFolder;
  std::string className() const override { return "ItemBrowserPackage"; }
  // A folder only while the criteria show package contents; always a file.
  bool isFolder() const override;
  bool isFile() const override { return true; }
  int32_t placeholderIconPackageNumber() const override;
};

// A captured volume.
class ItemBrowserVolume : public ItemBrowserContainer {
 public:
  using ItemBrowserContainer::ItemBrowserContainer;
  std::string className() const override { return "ItemBrowserVolume"; }
  // A leaf in the volume list (its grandparent is a root with stumpsOnly).
  bool isLeaf() const override;
  std::string kind() const override { return "Volume"; }
  std::optional<std::string> dragType() const override { return std::string("vol"); }
  int32_t placeholderIconPackageNumber() const override;
};

// The owner (client) of captured volumes; waits longer for its children.
class ItemBrowserOwner : public ItemBrowserContainer {
 public:
  static constexpr std::chrono::nanoseconds kOwnerLoadWait{10000000000};
  using ItemBrowserContainer::ItemBrowserContainer;
  std::string className() const override { return "ItemBrowserOwner"; }
  bool isLeaf() const override { return false; }
  std::string kind() const override { return "Owner"; }
  std::optional<std::string> dragType() const override { return std::nullopt; }
  int32_t placeholderIconPackageNumber() const override { return kGenericComputerIcon; }
  std::chrono::nanoseconds loadWait() const override { return kOwnerLoadWait; }
};

}  // namespace kavrell
