// ItemBrowserNode: one layer node of the composite as the item views see it: identity
// across layers, names, kind text, dates, sizes, flags, an icon that loads in the
// background and the search state. Subclasses: ItemBrowserFile (file entries),
// ItemBrowserContainer (everything with children) and the placeholder.
//
// Ownership: nodes are shared; a container owns its children, the model its roots.
// parent and dataModel are weak, so a node never keeps its tree or model alive.
// Threads: nodes are made on the child-loading queue and the main thread; their values
// are read and their observable keys change on the main thread, except
// expedientIconPackage and isIconLoaded, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerNode.h"
#include "catalog/metadata/IconPackage.h"
#include "foundation/KeyValueObserving.h"
#include "platform/PlistValue.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserContainer;
class LayerSession;
class Metadata;
class RepositoryViewCriteria;

class ItemBrowserNode : public KeyValueObservable, public std::enable_shared_from_this<ItemBrowserNode> {
 public:
  using Ref = std::shared_ptr<ItemBrowserNode>;
  using NodeBlock = std::function<void(ItemBrowserNode& node)>;

  // Generic icon numbers (as the signed view of the stored 32-bit numbers).
  static constexpr int32_t kGenericFolderIcon = -255;
  static constexpr int32_t kGenericDocumentIcon = -254;
  static constexpr int32_t kGenericComputerIcon = -253;
  static constexpr int32_t kGenericHardDiskIcon = -252;
  static constexpr int32_t kGenericUnknownIcon = -251;
  static constexpr int32_t kGenericStrutFolderIcon = -250;
  static constexpr int32_t kGenericStrutDocumentIcon = -249;
  static constexpr int32_t kGenericStrutHardDiskIcon = -248;

  // Search states of a node.
  enum SearchState : int32_t { kNotSearching = 0, kNameMatches = 1, kNameDoesNotMatch = 2 };

  static constexpr int64_t kLayerIndexUnknown = std::numeric_limits<int64_t>::max();

  // The node for a layer node, by the layer node's kind; nullptr when the layer node is
  // nullptr or the model is not open.
  static Ref browserNodeForLayerNode(const LayerNodeRef& layerNode, const std::shared_ptr<ItemBrowserContainer>& parent,
                                     const std::shared_ptr<BrowserDataModel>& dataModel);
  // The same for a caller that knows the model open (a loader holding its open lock);
  // with criteria (main thread only) the name's search state is set too.
  static Ref makeNodeForLayerNode(const LayerNodeRef& layerNode, const std::shared_ptr<ItemBrowserContainer>& parent,
                                  const std::shared_ptr<BrowserDataModel>& dataModel,
                                  const RepositoryViewCriteria* criteria);
  // The node of the layer node's container, with no parent.
  static std::shared_ptr<ItemBrowserContainer> rootNodeForLayerNode(const LayerNodeRef& layerNode,
                                                                    const std::shared_ptr<BrowserDataModel>& dataModel);

  ~ItemBrowserNode() override;
  virtual std::string className() const { return "ItemBrowserNode"; }

  // ---- Making and identity ----
  // Hands the node the layer node of another composite (a range change); announces the
  // values that may change.
  virtual void replaceLayerNode(const LayerNodeRef& layerNode);
  LayerNodeRef layerNode() const;
  // The item's identifier, the same in every layer.
  FullyQualifiedIdentifierRef likeItemIdentifier() const;
  // The item's version in one layer: likeItemIdentifier plus the layer's session number.
  virtual FullyQualifiedIdentifierRef dataItemIdentifier();
  // Same object, or same class and equal dataItemIdentifier.
  bool isEqual(ItemBrowserNode& other);
  // likeItemIdentifier equals the identifier.
  bool isEqual(const FullyQualifiedIdentifier& identifier) const;
  uint64_t hash();
  // The node itself when its likeItemIdentifier equals the identifier (containers also
  // search their children).
  virtual Ref itemMatchingIdentifier(const FullyQualifiedIdentifierRef& identifier);
  std::string compactDataItemDescription() const;

  // ---- Relations and flags ----
  std::shared_ptr<ItemBrowserContainer> parent() const { return parent_.lock(); }
  std::shared_ptr<BrowserDataModel> dataModel() const { return dataModel_.lock(); }
  bool isRoot() const { return parent_.expired(); }
  virtual bool isLeaf() const { return !isFolder(); }
  virtual bool isContainer() const { return false; }
  virtual bool isFolder() const { return false; }
  virtual bool isFile() const { return false; }
  bool isExcluded() const;
  bool isDeleted() const;
  bool alternateDeleteStyle() const;
  virtual bool isStrut() const { return false; }
  virtual bool isPlaceholder() const { return false; }
  virtual bool isDamaged() const { return false; }
  virtual bool isIncomplete() const { return false; }

  // ---- Names and text ----
  virtual std::string name() const;
  PlistValue identifier() const;
  virtual std::string displayName() const;
  virtual std::string displayPath() const;
  std::string compositePath() const;
  virtual std::optional<std::string> metadataKind() const;
  virtual std::string kind() const;
  virtual std::optional<std::string> dragType() const;

  // ---- Dates and size ----
  virtual std::optional<PlistDate> captureDate() const { return std::nullopt; }
  std::optional<PlistDate> createDate() const;
  std::optional<PlistDate> modifyDate() const;
  virtual int64_t aggregateSize() const { return -1; }
  virtual std::shared_ptr<Metadata> metadata() const { return nullptr; }

  // ---- Layer ----
  std::shared_ptr<LayerSession> layerSession() const;
  int64_t layerIndex();

  // ---- Icons (data: the archive's icon or a generic number; views draw them) ----
  virtual int32_t iconPackageNumber() const { return 0; }
  virtual int32_t placeholderIconPackageNumber() const { return kGenericUnknownIcon; }
  // The loaded icon; else starts loading it on the model's lazy queue (when the node
  // has a stored icon) and answers nullptr (any thread).
  virtual IconPackage::Ref expedientIconPackage();
  bool isIconLoaded() const;
  // Stores the icon unless one is stored (main thread); announces the change.
  void setIconPackage(const IconPackage::Ref& icon);
  // The loaded icon's smallest image (nullptr until loaded).
  IconData miniIconImage();
  // The loaded icon's best image for a size index (0-3), starting the load when needed;
  // nullptr means: draw the placeholder (placeholderIconPackageNumber, or the icon
  // for the name's extension).
  IconData iconImageForIconSize(unsigned sizeIndex);

  // ---- Children (none here; containers override) ----
  virtual std::vector<Ref> childNodes() { return {}; }
  virtual size_t countOfChildNodes() { return 0; }
  virtual void insertObjectInChildNodesAtIndex(const Ref& /*node*/, size_t /*index*/) {}
  virtual void removeObjectFromChildNodesAtIndex(size_t /*index*/) {}
  virtual void replaceObjectInChildNodesAtIndex(size_t /*index*/, const Ref& /*node*/) {}

  // ---- Search and visibility ----
  int32_t searchState() const { return searchState_; }
  void setSearchState(int32_t state);
  // Sets the name's state under the criteria without announcing it: for nodes that no
  // one observes yet (main thread).
  void presetNameSearchState(const RepositoryViewCriteria& criteria);
  virtual void evaluateSearchState();
  // Visible unless the criteria show only matches and the name does not match.
  virtual bool visibleUsingCriteria(const RepositoryViewCriteria& criteria) const;
  // Calls the block with the node (containers go on to their loaded descendants).
  virtual void performBlock(const NodeBlock& block);

  const KeyPathRegistry& keyPathRegistry() const override;

  // Use the factory; public for std::make_shared.
  ItemBrowserNode(LayerNodeRef layerNode, std::weak_ptr<ItemBrowserContainer> parent,
                  std::weak_ptr<BrowserDataModel> dataModel);

 protected:
  // The node's own name-match state under the model's criteria.
  int32_t nameSearchState() const;
  // The node's icon number as the archive's icon cache names it.
  static uint32_t storedIconNumber(int32_t number) { return static_cast<uint32_t>(number); }
  void forgetCaches();
  static const KeyPathRegistry& nodeKeyPathRegistry();

 private:
  void loadIconLater(int32_t number);

  LayerNodeRef layerNode_;
  std::weak_ptr<ItemBrowserContainer> parent_;
  std::weak_ptr<BrowserDataModel> dataModel_;
  mutable std::mutex propertyLock_;  // guards layerNode_, iconPackage_ and the caches
  int64_t layerIndex_ = kLayerIndexUnknown;
  FullyQualifiedIdentifierRef nodeIdentifier_;
  IconPackage::Ref iconPackage_;
  int32_t searchState_ = kNotSearching;
};

}  // namespace kavrell
