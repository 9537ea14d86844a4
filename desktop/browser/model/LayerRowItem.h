// LayerRowItem: one row of the layer list, one layer of the archive: its number, date,
// counts, sizes, state, duplicate-data share and tint colour. The data model makes one
// row per layer when the archive opens and sets includesRootItem whenever the browsed
// item changes (announcing the rows it changed under its "layerItems").
//
// Observable keys: "includesRootItem" (announced by its setter), "tintColor" (follows
// "includesRootItem") and "displayDuplicate" (announced on the main queue when the layer
// posts a new duplicate-data share).
//
// Ownership and threads: held by shared_ptr (make()); holds its layer. Main thread,
// apart from the read-only accessors, which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerSession.h"

namespace kavrell {

// A colour as calibrated RGB components 0-1 with alpha; the views turn it into theirs.
struct LayerTint {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const LayerTint&) const = default;
};

class LayerRowItem : public KeyValueObservable, public std::enable_shared_from_this<LayerRowItem> {
 public:
  // Statistics type of a merged layer.
  static constexpr uint8_t kMergedStatisticsType = 2;

  static std::shared_ptr<LayerRowItem> make(LayerSessionRef layer, int64_t number);
  ~LayerRowItem() override;

  bool includesRootItem() const { return includesRootItem_.load(); }
  void setIncludesRootItem(bool includes);
  const LayerSessionRef& layer() const { return layer_; }
  int64_t number() const { return number_; }

  // ---- What the layer tells ----
  bool merged() const;
  bool damaged() const;
  bool incomplete() const;
  std::optional<PlistDate> date() const;
  std::optional<PlistDate> displayDate() const { return date(); }
  uint32_t itemCount() const;
  uint32_t fileCount() const;
  uint32_t folderCount() const;
  int64_t logicalSize() const;

  // ---- As the layer list shows it ----
  int64_t displayNumber() const { return number_ + 1; }
  // "12,345 items", then ", partial" when incomplete, then ", repaired" when damaged.
  std::string displayDescription() const;
  // The logical size; none when it is 0.
  std::optional<int64_t> displaySize() const;
  // The layer's duplicate-data share as a percentage with at least one fraction digit;
  // empty when the share is 0 or less (also while the layer still works it out).
  std::string displayDuplicate() const;
  // The tint of the number when the layer holds the browsed item, else dark grey.
  LayerTint tintColor() const;
  static LayerTint tintColorForLayer(int64_t number);
  static LayerTint darkGray();
  // The text the percent formatter gives a share (0.25: "25.0%" in English).
  static std::string percentText(double share);

  // Whether the layer's own item tree (not a composite) holds the item. A layer whose
  // tree cannot be read is logged and answers false, so the other rows still answer.
  bool containsNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) const;

  // Rows are the same row when their numbers are.
  bool isEqual(const LayerRowItem& other) const { return number_ == other.number_; }
  uint64_t hash() const { return uint64_t(number_) * 513 + 1; }
  // By number, ascending: -1, 0 or 1.
  int compare(const LayerRowItem& other) const;

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  struct Passkey {};

 public:
  LayerRowItem(Passkey, LayerSessionRef layer, int64_t number);

 private:
  std::shared_ptr<const SessionStatistics> statistics() const;
  void observeDuplicateData();

  std::atomic<bool> includesRootItem_{false};
  const LayerSessionRef layer_;
  const int64_t number_;
  NotificationCenter::Observer duplicateDataObserver_ = 0;
};

using LayerRowItemRef = std::shared_ptr<LayerRowItem>;

}  // namespace kavrell
