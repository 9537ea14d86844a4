// LayerNode: one node of a layer's item tree (root, client, volume, folder, strut) or a
// file entry of a folder. Nodes are shared objects: a container owns its subnodes (and a
// folder's details own its file entries); the reference back to the owner is weak, so a
// tree is owned top-down only.
//
// Threads: nodes of one tree are queried and resolved from several threads at once. The
// owner link, the cached fully qualified identifier and (in containers) the subnode list
// are each read and replaced atomically; lazy resolution of a node's details is
// serialised by that node's own lock (LayerDetailedNode). Edits of one tree's structure
// assume one writer, apart from the creation of client and volume nodes, which takes the
// root's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"

namespace kavrell {

class LayerNode;
class LayerContainerNode;
class LayerVolumeNode;
class LayerRoot;
class LayerSession;

using LayerNodeRef = std::shared_ptr<LayerNode>;
using LayerNodeArray = std::vector<LayerNodeRef>;
using LayerContainerNodeRef = std::shared_ptr<LayerContainerNode>;

// The first byte of a node record.
enum LayerNodeType : int32_t {
  kLayerNodeContainer = 0,  // abstract, never written
  kLayerNodeRoot = 1,
  kLayerNodeClient = 2,
  kLayerNodeStrut = 3,
  kLayerNodeDirectory = 4,
  kLayerNodeVolume = 5,
  kLayerNodeVolumeStump = 6,
};

class LayerNode : public std::enable_shared_from_this<LayerNode> {
 public:
  virtual ~LayerNode();
  LayerNode(const LayerNode&) = delete;
  LayerNode& operator=(const LayerNode&) = delete;

  virtual std::string className() const = 0;

  // ---- Place in the tree ----
  // The container whose subnode list (or whose details' file list) holds this node;
  // nullptr for a root or a detached node.
  LayerContainerNodeRef owner() const;
  void setOwner(const LayerContainerNodeRef& owner);
  // The owner; a container answers itself.
  virtual LayerContainerNodeRef containerNode();
  // The nearest volume node at or above containerNode(); nullptr when none.
  std::shared_ptr<LayerVolumeNode> volumeNode();
  // The node at the top of the owner chain; nullptr for a detached node that is not a
  // root. A root answers itself.
  virtual std::shared_ptr<LayerRoot> rootNode();
  // The root's layer session (nullptr when there is none).
  virtual std::shared_ptr<LayerSession> layerSession();

  // ---- What the node is ----
  // nullopt stands for "no name"; two absent names are equal.
  virtual std::optional<std::string> name();
  virtual bool excluded();
  virtual uint32_t packageNumber();
  virtual bool isDeleted();
  virtual bool wasDeletedByComposite();
  // Marks the node deleted when it can be (only file entries and composite details can).
  virtual void makeDeletedIfMutable();
  // Whether setDeleted means anything for this node (file entries only).
  virtual bool answersSetDeleted() const { return false; }
  virtual void setDeleted(bool /*deleted*/) {}
  uint64_t pathDepth();
  virtual std::optional<std::string> displayName();
  virtual std::string displayPath();
  virtual std::string hfsPath();

  // ---- Identity ----
  // The node's identifier: its name (a text; none when it has no name) for most
  // kinds, the ClientIdentifier or VolumeIdentifier for clients and volumes.
  virtual PlistValue identifier();
  // Whether identifier() is the name (false for clients and volumes): a class property.
  virtual bool identifierIsName() const { return true; }
  // Built on first use from identifier() and the owner's, then kept. A root answers nullptr.
  virtual FullyQualifiedIdentifierRef fullyQualifiedIdentifier();

  // ---- Matching across layers and lists ----
  bool matchesPathOfNode(const LayerNodeRef& other);
  virtual bool matchesNode(const LayerNodeRef& other);
  virtual bool matchesResolvedNode(const LayerNodeRef& other);
  virtual bool matchesIdentifier(const PlistValue& identifier);
  // Equality by identifier; hash of the identifier.
  bool isEqual(const LayerNodeRef& other);
  uint64_t hash();

  // ---- Debugging ----
  virtual std::string debugIdentifier();
  std::string debugDescription();

 protected:
  LayerNode();
  // Takes the other node's owner and fully qualified identifier (copies of file entries).
  void adoptLinksOf(const LayerNode& other);

 private:
  FullyQualifiedIdentifierRef cachedIdentifier() const;
  // Stores the identifier unless one is stored already; answers the stored one.
  FullyQualifiedIdentifierRef keepIdentifier(FullyQualifiedIdentifierRef built);

  mutable std::mutex linkLock_;  // guards owner_ and fqID_
  std::weak_ptr<LayerContainerNode> owner_;
  FullyQualifiedIdentifierRef fqID_;
};

}  // namespace kavrell
