// LayerDetails: what a folder-like node (folder, volume, client) is: its name, metadata,
// icon, capture date, record flags, aggregate size and files. Resolved kinds hold the
// answers (read from a directory record or a session record); placeholders hold only
// what is needed to find them and are replaced in their node by resolved details the
// first time a question needs them (LayerDetailedNode::resolvedDetails). Resolved
// details of a record can be folded back into a placeholder to give memory back.
//
// The base class answers as an item with nothing known: no name, generic folder icon,
// not transparent, no files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class LayerContainerNode;
class LayerSession;
class LayerSubnodeList;
class Metadata;

class LayerDetails;
using LayerDetailsRef = std::shared_ptr<LayerDetails>;

// Flag bits of an item record's flags word that details interpret.
namespace LayerPackageFlags {
constexpr uint16_t kDamaged = 0x0002;
constexpr uint16_t kDeletedByComposite = 0x0004;  // in memory only
constexpr uint16_t kExcluded = 0x0040;
constexpr uint16_t kDeleted = 0x0080;
constexpr uint16_t kIncomplete = 0x0400;
}  // namespace LayerPackageFlags

class LayerDetails : public std::enable_shared_from_this<LayerDetails> {
 public:
  // Generic folder icon number.
  static constexpr uint32_t kGenericFolderIcon = 0xFFFFFF01;

  LayerDetails() = default;
  virtual ~LayerDetails();
  LayerDetails(const LayerDetails&) = delete;
  LayerDetails& operator=(const LayerDetails&) = delete;

  virtual std::string className() const { return "LayerDetails"; }

  // ---- Resolution ----
  virtual bool isResolved() const { return true; }
  // The resolved details (the receiver itself for resolved kinds). May raise what the
  // record source raises.
  virtual LayerDetailsRef resolve();
  // Details to store in place of these to give memory back; the receiver when they
  // cannot be folded.
  virtual LayerDetailsRef placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node);
  // Whether resolving can change the package number (a class property: only the
  // composite placeholder answers true).
  virtual bool packageNumberCanMutate() const { return false; }
  // The nodes of other trees whose details these were built from (a composite folder's
  // column); folding these back folds those too, since they hold what was read.
  virtual std::vector<std::shared_ptr<LayerContainerNode>> sourceNodes() { return {}; }

  // ---- What the item is ----
  virtual std::optional<std::string> name();
  virtual std::shared_ptr<Metadata> metadata();
  virtual uint32_t iconPackageNumber();
  virtual std::optional<PlistDate> captureDate();
  virtual bool isTransparent();
  virtual bool excluded();
  virtual bool isDeleted();
  virtual bool wasDeletedByComposite();
  virtual bool hasFiles();
  virtual bool knowsAggregateSize();
  virtual int64_t aggregateSize();
  virtual int64_t aggregateSizeOfFiles();
  virtual uint16_t packageFlags();
  bool hasPackageFlags(uint16_t mask) { return (packageFlags() & mask) != 0; }
  bool isFromPackage() { return sourcePackageNumber() != 0; }
  virtual uint32_t sourcePackageNumber();
  // The file entries (LayerFileInfo nodes); nullptr for kinds without files.
  virtual std::shared_ptr<LayerSubnodeList> fileList();

  // ---- Answered only by some kinds ----
  // Whether setDeleted means anything for these details (only the composite kinds).
  virtual bool answersSetDeleted() const { return false; }
  virtual void setDeleted(bool deleted);
  // The layer whose record the details were taken from (composite details only).
  virtual std::shared_ptr<LayerSession> inheritedLayerSession() { return nullptr; }
};

}  // namespace kavrell
