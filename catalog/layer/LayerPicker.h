// LayerPicker: turns its parameters into a list of ranges of 0-based layer indexes over
// the layers it is handed (oldest first). The base picks nothing; its kinds pick by layer
// numbers (NumberedLayerPicker), by offsets from layers or dates (RelativeLayerPicker),
// by rolling retention tiers (RollingLayerPicker) and by an explicit set of indexes
// (ArbitraryLayerPicker).
//
// A picker is configured (accessors or keyed decoding), then setLayers() picks; the ranges
// stay until the next setLayers(). Every range lies within the layers: a range that would
// reach outside them is cut to them, or dropped when nothing of it is left. The
// parameters travel by keyed secure coding; the ranges and layers never do.
//
// A picker is used by one thread at a time (reading the ranges sorts them on first use).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "catalog/layer/IndexSet.h"
#include "catalog/layer/LayerPicking.h"

namespace kavrell {

using LayerRange = IndexRange;

class LayerPicker;
using LayerPickerRef = std::shared_ptr<LayerPicker>;

class LayerPicker : public PlistObject {
 public:
  static constexpr const char* kClassName = "LayerPicker";
  // The time the pickers take as now; tests put a fixed clock in its place.
  using Clock = std::function<PlistDate()>;

  LayerPicker() = default;
  LayerPicker(const LayerPicker&) = default;
  LayerPicker& operator=(const LayerPicker&) = delete;
  ~LayerPicker() override = default;

  // Keeps a copy of the array, empties the ranges and picks.
  void setLayers(std::vector<LayerPickingRef> layers);
  const std::vector<LayerPickingRef>& layers() const { return layers_; }
  // Each kind's picking over layers(); the base picks nothing.
  virtual void pickLayers() {}
  // Whether the parameters can pick anything meaningful for a merge.
  virtual bool preflightIsGo() const { return true; }

  // Appends a range (cut to the layers) and marks the ranges unsorted.
  void addRange(LayerRange range);
  uint64_t count() const { return ranges_.size(); }
  bool isSingleRange() const { return ranges_.size() == 1; }
  // The range at index in order of location (sorted on first use after an addition);
  // an index past the ranges raises "Bug".
  LayerRange layerRange(uint64_t index);
  LayerRange singleRange() { return layerRange(0); }
  // Every index of every range.
  IndexSet pickedLayers() const;

  // A picker of the same kind with the same layers, a copy of the ranges and the same parameters.
  virtual LayerPickerRef copy() const;

  void setClock(Clock clock) { clock_ = std::move(clock); }
  PlistDate now() const;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  // The base codes nothing.
  void encodeWithCoder(KeyedArchiver&) const override {}

  // Makes every picker kind (and the index set) known to keyed unarchivers; once per process.
  static void registerForKeyedCoding();
  // A keyed archive of a picker of any kind, and back (a fresh picker without layers).
  // A damaged archive, or one holding something other than a picker, raises "Data" ".DataBad".
  static PlistData archivedData(const std::shared_ptr<const LayerPicker>& picker);
  static LayerPickerRef unarchived(const PlistData& data);

 protected:
  uint64_t layerCount() const { return layers_.size(); }

 private:
  static PlistObjectRef decode(KeyedUnarchiver& coder);

  std::vector<LayerRange> ranges_;
  bool rangesSorted_ = true;
  std::vector<LayerPickingRef> layers_;
  Clock clock_;
};

}  // namespace kavrell
