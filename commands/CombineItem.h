// CombineItem: one of the items the combine command joins: an owner (a client node under
// a layer's root, identifier of length 1) or a volume (a volume node under an owner,
// length 2). It answers what the command's checks and planning ask: which layers hold
// the item, its earliest capture date in its first layer and its latest in its last,
// its statistics in its last layer, its order in time against another item and whether
// it overlaps the next one. It also carries the session number the command chose for
// splitting the item's last layer. Answers are computed from the layers as they stand
// when first asked and then kept; an item never changes the archive.
//
// An identifier no layer holds has an empty span: holdsItem() answers false and every
// question that needs a layer raises "Syntax" naming the item, never an index past the
// end of the layer list.
//
// CombineItemsCheck and CombineItemsInSequence are the two checks over a selection that
// every caller deciding whether items can be combined runs.
//
// Ownership and threads: made and used by the command's thread; the archive package and
// the status monitor are held weakly (the command owns them). The command must have
// loaded every layer's whole tree (growStumps) before asking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ClientIdentifier;
class CommandStatusMonitoring;
class LayerNode;
class LayerSet;
class RepositoryPackage;
class SessionStatistics;
class VolumeIdentifier;

class CombineItem {
 public:
  CombineItem(FullyQualifiedIdentifierRef identifier, const std::shared_ptr<RepositoryPackage>& repository,
              const std::shared_ptr<CommandStatusMonitoring>& statusMonitor);

  const FullyQualifiedIdentifierRef& identifier() const { return fqID_; }
  std::shared_ptr<LayerSet> layerSet() const;
  // The second element (meaningful for a volume only); null when it is no volume.
  std::shared_ptr<const VolumeIdentifier> volumeID() const;
  // The serial number of the owner identity (0 when the first element is none).
  uint32_t clientSerialNumber() const;

  // The 0-based positions of the layers that hold the item.
  const std::set<size_t>& layerIndexes();
  bool holdsItem() { return !layerIndexes().empty(); }
  // Raise "Syntax" for an item no layer holds.
  size_t firstLayerIndex();
  size_t lastLayerIndex();

  // Earliest capture date in the first layer; latest in the last layer. None when the
  // item's node there holds no record date.
  std::optional<PlistDate> firstCaptureDate();
  std::optional<PlistDate> lastCaptureDate();
  // The item's statistics in its last layer.
  std::shared_ptr<const SessionStatistics> lastSessionStats();

  // -1, 0 or 1 (ascending, same, descending).
  int quickOrderWithItem(CombineItem& other);
  int compareOrderWithItem(CombineItem& other);
  // Whether this item's captures run past the start of the next item's.
  bool overlapsSubsequentItem(CombineItem& next);

  uint32_t splitLayerSessionNumber() const { return splitLayerSessionNumber_; }
  void setSplitLayerSessionNumber(uint32_t number) { splitLayerSessionNumber_ = number; }

  // Scans the item's node in the layer for its dates and statistics (skipped when that
  // layer was the last one scanned).
  void scanCaptureDatesInLayer(size_t layerIndex);

 private:
  void scanCaptureDatesInContainer(const std::shared_ptr<LayerNode>& node, bool visible, SessionStatistics& stats);
  void takeDate(const std::optional<PlistDate>& date);
  [[noreturn]] void raiseNotInAnyLayer() const;

  std::weak_ptr<RepositoryPackage> repository_;
  std::weak_ptr<CommandStatusMonitoring> statusMonitor_;
  FullyQualifiedIdentifierRef fqID_;
  uint32_t splitLayerSessionNumber_ = 0;
  std::optional<std::set<size_t>> layerIndexes_;
  bool firstDateKnown_ = false;
  bool lastDateKnown_ = false;
  std::optional<PlistDate> firstCaptureDate_;
  std::optional<PlistDate> lastCaptureDate_;
  int64_t scannedLayerIndex_ = -1;
  std::optional<PlistDate> earliestCaptureDateInLayer_;
  std::optional<PlistDate> latestCaptureDateInLayer_;
  std::map<size_t, std::shared_ptr<SessionStatistics>> scannedLayerStats_;
};

using CombineItemRef = std::shared_ptr<CombineItem>;

// Whether the items (in the order given) can be combined: 0 yes; else the first problem
// found: 1 fewer than two items, 2 an item that is neither owner nor volume, 3 items of
// different kinds, 4 volumes of different owners.
int CombineItemsCheck(const std::vector<CombineItemRef>& items);

// Sorts the items into time order (in place, also when answering false); true when no
// item overlaps its successor.
bool CombineItemsInSequence(std::vector<CombineItemRef>& items);

}  // namespace kavrell
