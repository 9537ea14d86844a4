// LayerDetailedNode: a container whose identity and contents come from its details
// (clients, folders, volumes). Details are stored under the node's own lock, and a
// placeholder is resolved at most once at a time per node.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"

namespace kavrell {

class LayerDetailedNode : public LayerContainerNode {
 public:
  ~LayerDetailedNode() override;
  std::string className() const override { return "LayerDetailedNode"; }

  // ---- Details ----
  bool hasDetails() override { return true; }
  LayerDetailsRef details() override;
  void setDetails(const LayerDetailsRef& details) override;
  // Stores the details only when none are stored yet; answers whether it stored.
  bool setNilDetails(const LayerDetailsRef& details);
  // The stored details, resolved first when they are a placeholder. Raises what the
  // resolution raises; the node then keeps its placeholder. Asked again by the thread
  // that is resolving the node (from inside the resolution), it answers the stored
  // placeholder instead of waiting for itself.
  LayerDetailsRef resolvedDetails() override;

  // ---- Answers through the details ----
  std::optional<std::string> name() override;
  std::optional<std::string> displayName() override;
  uint32_t packageNumber() override;
  bool matchesResolvedNode(const LayerNodeRef& other) override;
  bool isTransparent() override;
  bool hasFiles() override;
  bool isStrut() override;
  bool excluded() override;
  bool isDeleted() override;
  bool wasDeletedByComposite() override;
  void makeDeletedIfMutable() override;
  std::shared_ptr<LayerSession> layerSession() override;
  std::string debugIdentifier() override;

 protected:
  LayerDetailedNode();
  // The empty copy of another detailed node shares its resolved details.
  void copyDetailsOf(LayerDetailedNode& other);

 private:
  std::mutex detailsLock_;   // guards details_
  std::mutex resolveLock_;   // one resolution at a time per node
  std::atomic<std::thread::id> resolvingThread_{};
  LayerDetailsRef details_;
};

}  // namespace kavrell
