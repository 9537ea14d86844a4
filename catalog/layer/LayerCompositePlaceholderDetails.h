// LayerCompositePlaceholderDetails: the details a composite folder (or volume) starts
// with. They hold the folder's column (the same item's node in each layer of the
// composite, newest first), its name and whether the folder is to be shown deleted.
// Resolving picks the authoritative layer, builds LayerCompositeDetails (or empty
// details when no layer has anything), gathers the files and seeds the folder's own
// composite children.
//
// Resolution is called by the owning node under its resolve lock (one at a time); the
// column's nodes must outlive the composite (the composite holds them strongly).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerPlaceholderDetails.h"

namespace kavrell {

class LayerCompositePlaceholderDetails : public LayerPlaceholderDetails {
 public:
  // An empty column raises "Bug" "can't composite an empty column".
  LayerCompositePlaceholderDetails(LayerColumn column, std::optional<std::string> name,
                                   const LayerContainerNodeRef& directoryNode);
  static std::shared_ptr<LayerCompositePlaceholderDetails> make(LayerColumn column,
                                                                std::optional<std::string> name,
                                                                const LayerContainerNodeRef& directoryNode);
  ~LayerCompositePlaceholderDetails() override;
  std::string className() const override { return "LayerCompositePlaceholderDetails"; }

  // The name is known without resolving.
  std::optional<std::string> name() override;
  // Resolving may give the folder another package number than sourcePackageNumber().
  bool packageNumberCanMutate() const override { return true; }
  // The first non-zero package number of the column's nodes (no resolution of the owner).
  uint32_t sourcePackageNumber() override;

  const LayerColumn& doppelColumn() const { return column_; }
  // Set on the placeholder a folded composite goes back to: its node keeps the children
  // seeded before, and resolving again seeds only those missing (else a node with
  // children cannot resolve).
  void setResolvesAmongChildren(bool among) { resolvesAmongChildren_ = among; }
  bool isDeleted() override { return deleted_.load(); }
  bool answersSetDeleted() const override { return true; }
  void setDeleted(bool deleted) override { deleted_.store(deleted); }

  // Builds the resolved details and seeds the owner's children. Raises what resolving
  // the column's nodes raises; the owner then keeps these details.
  LayerDetailsRef resolve() override;

 private:
  void seedSubfolders(const LayerContainerNodeRef& folder, const LayerContainerNodeRef& authoritative,
                      uint64_t authoritativeIndex, uint64_t deletedEnd, const LayerColumn& transparent, bool deleted);

  LayerColumn column_;
  std::optional<std::string> temporaryName_;
  std::atomic<bool> deleted_{false};
  bool resolvesAmongChildren_ = false;
};

}  // namespace kavrell
