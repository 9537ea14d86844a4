// LayerRoot: the top of one layer's item tree. Holds one client node per owner of
// captured items, the recursive lock shared by the whole tree (taken while client and
// volume nodes are created and while the layer session grows its stumps), a weak link
// to the layer session and, in a composite root, the date back to which deleted items
// are shown.
//
// Threads: any thread may query; client and volume nodes are created under layerLock,
// so two threads asking for the same new node get one node. On release the root hands
// its subnode list to DisposeOffMain, so a large tree dropped on the main thread is
// freed on a background queue.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerContainerNode.h"

namespace kavrell {

class DirectoryIdentifier;
class LayerClientNode;
class PackageSource;

class LayerRoot : public LayerContainerNode {
 public:
  // Use make / newNodeWithContent; public for std::make_shared.
  LayerRoot();
  ~LayerRoot() override;
  static std::shared_ptr<LayerRoot> make();
  std::string className() const override { return "LayerRoot"; }

  // An empty root with the other root's layer session.
  LayerContainerNodeRef newEmptyCopy() override;
  int32_t type() override { return kLayerNodeRoot; }

  std::recursive_mutex& layerLock() { return layerLock_; }
  std::shared_ptr<LayerSession> layerSession() override;
  void setLayerSession(const std::shared_ptr<LayerSession>& session);
  // The record source of the archive (the layer session's); nullptr without a session.
  std::shared_ptr<PackageSource> packageSource();

  // ---- The node answers of a root ----
  std::optional<std::string> name() override { return std::string(); }
  FullyQualifiedIdentifierRef fullyQualifiedIdentifier() override { return nullptr; }
  std::shared_ptr<LayerRoot> rootNode() override;
  bool matchesNode(const LayerNodeRef& other) override;

  // ---- Look-ups ----
  // The client node matching the identity; with create, a new one is made and added
  // when there is none (under layerLock; concurrent callers get the same node).
  std::shared_ptr<LayerClientNode> nodeForClient(const ClientIdentifierRef& client, bool create);
  // Every subnode of every client node, client by client in list order.
  LayerNodeArray volumeNodes();
  // The node (or, for a leaf that is a file, the file entry) an identifier names; the
  // root for nullptr; nullptr when something on the way is missing. Resolves the
  // details on the way (and raises what resolving raises).
  LayerNodeRef nodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier);
  // The container that holds the folder's last component: the client node for a
  // volume (0 or 1 components), else the volume or a folder below it. With
  // createStruts, missing client, volume and folder nodes are made (folders as struts).
  LayerContainerNodeRef parentForDirectoryIdentifier(const DirectoryIdentifier& directory,
                                                     const ClientIdentifierRef& client, bool createStruts);

  // ---- Composite roots ----
  std::optional<PlistDate> compositeDeletedItemsLimit() const;
  void setCompositeDeletedItemsLimit(std::optional<PlistDate> limit);
  bool compositeIncludesDeletedItems() const { return compositeDeletedItemsLimit().has_value(); }
  // false clears the limit; true sets it to the distant past unless a limit is set.
  void setCompositeIncludesDeletedItems(bool include);
  // The date that stands for "all deleted items".
  static PlistDate distantPast();

 private:
  std::recursive_mutex layerLock_;
  mutable std::mutex stateLock_;  // guards session_ and deletedItemsLimit_
  std::weak_ptr<LayerSession> session_;
  std::optional<PlistDate> deletedItemsLimit_;
};

}  // namespace kavrell
