// LayerCompositeDetails: the resolved details of a folder of a composite (a view of a
// range of layers as one tree). The folder's own answers (metadata, icon, capture date,
// size, transparency, exclusion) come from the details of the newest layer that
// captured it (the inherited details); its file list gathers the files of every layer
// of its column, newest first, with older files added only where no newer file of the
// same name is present.
//
// Made and filled by the resolution of a LayerCompositePlaceholderDetails on one thread;
// once stored in its node the details only gain flags (atomically) and file entries.
// They keep the column they were built from, so that they fold back into a placeholder
// over it (collapseDetails), and the column's nodes with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerTransparentDetails.h"

namespace kavrell {

class LayerSession;

class LayerCompositeDetails : public LayerTransparentDetails {
 public:
  // details: the authoritative layer's resolved details (or fresh transparent details when
  // no layer captured the folder); session: the layer they belong to (held weakly, may be
  // null); packageNumber: the record the composite folder stands for.
  LayerCompositeDetails(LayerDetailsRef details, const std::shared_ptr<LayerSession>& session,
                        uint32_t packageNumber);
  static std::shared_ptr<LayerCompositeDetails> make(LayerDetailsRef details,
                                                     const std::shared_ptr<LayerSession>& session,
                                                     uint32_t packageNumber);
  ~LayerCompositeDetails() override;
  std::string className() const override { return "LayerCompositeDetails"; }

  const LayerDetailsRef& inheritedDetails() const { return inheritedDetails_; }

  // ---- Answered by the inherited details ----
  bool knowsAggregateSize() override;
  int64_t aggregateSize() override;
  std::shared_ptr<Metadata> metadata() override;
  uint32_t iconPackageNumber() override;
  std::optional<PlistDate> captureDate() override;
  bool isTransparent() override;
  bool excluded() override;

  // ---- Flags: the inherited record's flags plus what compositing added ----
  uint16_t packageFlags() override;
  uint16_t additionalFlags() const { return additionalFlags_.load(); }
  // Adds bits; never clears any.
  void setAdditionalFlags(uint16_t flags);
  bool isDeleted() override;
  bool wasDeletedByComposite() override;
  bool answersSetDeleted() const override { return true; }
  // Marks the folder deleted (deleted and deleted by compositing); false changes nothing.
  void setDeleted(bool deleted) override;

  std::shared_ptr<LayerSession> inheritedLayerSession() override;
  uint32_t sourcePackageNumber() override;

  // ---- Folding back ----
  // What the placeholder that made these details held: its column, name and deleted mark.
  void setSeed(LayerColumn column, std::optional<std::string> name, bool deleted);
  // A placeholder over the same column that resolves again among the children the node
  // keeps (marked deleted when these details are); the receiver when no seed was set.
  LayerDetailsRef placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node) override;
  // The column.
  std::vector<std::shared_ptr<LayerContainerNode>> sourceNodes() override { return column_; }

  // ---- Gathering files ----
  // Adopts the files of details whose names the composite does not hold yet: first the
  // details' own files, then (for directory-record details) each inherited file found by
  // package number in the nodes of ancestors from startingIndex on. makeDeleted adopts
  // copies marked deleted. Answers the number adopted. May raise what reading the file
  // lists raises.
  uint64_t adoptUniqueFilesInDetails(const LayerDetailsRef& details, const LayerColumn& ancestors,
                                     uint64_t startingIndex, bool makeDeleted);
  // Drops the file entries marked deleted.
  void removeDeletedFiles();
  // Replaces each file entry not marked deleted by a copy marked deleted.
  void makeAllFilesDeleted();

 private:
  LayerDetailsRef inheritedDetails_;
  std::weak_ptr<LayerSession> inheritedLayer_;
  uint32_t inheritedPackageNumber_;
  std::atomic<uint16_t> additionalFlags_{0};
  LayerColumn column_;
  std::optional<std::string> seedName_;
  bool seedDeleted_ = false;
};

}  // namespace kavrell
