/*
 * Keeps the ranges that the picker kinds produce and moves pickers in and out of keyed archives.
 * Setting the layers clears the list and runs the kind's picking, which appends through addRange;
 * reading by index sorts the list when an addition has left it unsorted. Archiving and unarchiving
 * both register the classes first, and a decoded picker gets its layers and ranges from a later
 * setLayers.
 */
#include "catalog/layer/LayerPicker.h"

#include <algorithm>
#include <mutex>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"

namespace kavrell {

void LayerPicker::setLayers(std::vector<LayerPickingRef> layers) {
  layers_ = std::move(layers);
  // Picking appends, so ranges of the previous layers have to go first; an empty list counts as
  // sorted.
  ranges_.clear();
  rangesSorted_ = true;
  pickLayers();
}

void LayerPicker::addRange(LayerRange range) {
  // A range never addresses a layer that is not there.
  const uint64_t count = layerCount();
  if (range.location >= count) return;
  // Subtracting cannot wrap after the check above, while location + length could. With 10 layers,
  // (8, 5) becomes (8, 2).
  range.length = std::min(range.length, count - range.location);
  if (range.length == 0) return;
  ranges_.push_back(range);
  rangesSorted_ = false;
}

LayerRange LayerPicker::layerRange(uint64_t index) {
  if (!rangesSorted_) {
    // Stable, so ranges with the same location stay in the order they were added.
    std::stable_sort(ranges_.begin(), ranges_.end(),
                     [](const LayerRange& a, const LayerRange& b) { return a.location < b.location; });
    rangesSorted_ = true;
  }
  if (index >= ranges_.size()) {
    throw KLException(KLException::Bug, "layer range index out of bounds")
        .setLongLongDetail(int64_t(index), "index")
        .setLongLongDetail(int64_t(ranges_.size()), "count");
  }
  return ranges_[index];
}

IndexSet LayerPicker::pickedLayers() const {
  IndexSet set;
  // Overlapping ranges merge in the set, so its count can be below the sum of their lengths.
  for (const LayerRange& range : ranges_) set.addRange(range);
  return set;
}

// Kinds override this, since make_shared here would cut a derived picker down to the base.
LayerPickerRef LayerPicker::copy() const { return std::make_shared<LayerPicker>(*this); }

PlistDate LayerPicker::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

std::string LayerPicker::description() const {
  std::string text = className() + " [";
  // Listed as stored, so ranges added since the last indexed read may be out of order.
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (i) text += ", ";
    text += "(" + std::to_string(ranges_[i].location) + ", " + std::to_string(ranges_[i].length) + ")";
  }
  return text + "]";
}

PlistObjectRef LayerPicker::decode(KeyedUnarchiver&) { return std::make_shared<LayerPicker>(); }

void LayerPicker::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    IndexSet::registerForKeyedCoding();
    registerArchivedClass(kClassName, {"NSObject"}, decode);
    const std::vector<std::string> above = {kClassName, "NSObject"};
    registerArchivedClass(NumberedLayerPicker::kClassName, above, NumberedLayerPicker::decode);
    registerArchivedClass(RollingLayerPicker::kClassName, above, RollingLayerPicker::decode);
    registerArchivedClass(RelativeLayerPicker::kClassName, above, RelativeLayerPicker::decode);
    registerArchivedClass(ArbitraryLayerPicker::kClassName, above, ArbitraryLayerPicker::decode);
  });
}

PlistData LayerPicker::archivedData(const std::shared_ptr<const LayerPicker>& picker) {
  registerForKeyedCoding();
  return dataForRootObject(PlistValue(PlistObjectRef(picker)), true);
}

LayerPickerRef LayerPicker::unarchived(const PlistData& data) {
  registerForKeyedCoding();
  // The index set is listed because an archived ArbitraryLayerPicker holds one; as a root it
  // passes this filter but fails the cast below.
  const KeyedUnarchiver::ClassSet allowed = {kClassName,
                                             NumberedLayerPicker::kClassName,
                                             RollingLayerPicker::kClassName,
                                             RelativeLayerPicker::kClassName,
                                             ArbitraryLayerPicker::kClassName,
                                             IndexSet::kClassName};
  // Any refusal of outside data becomes "Data" with ".DataBad", as for identifiers.
  PlistValue root = unarchivedIdentifierValue(data, allowed);
  const PlistObjectRef* object = root.object();
  auto picker = object ? std::dynamic_pointer_cast<const LayerPicker>(*object) : nullptr;
  if (!picker) raiseUnexpectedIdentifierRoot(kClassName);
  // The decoded object is shared as const; the caller gets a picker of its own to configure.
  return picker->copy();
}

}  // namespace kavrell
