/*
 * Hands an explicit index set to the base picker as ranges, and carries that set through keyed
 * archives under a single key.
 */
#include "catalog/layer/ArbitraryLayerPicker.h"

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"

namespace kavrell {

void ArbitraryLayerPicker::pickLayers() {
  // A set of 2, 3, 4 and 9 adds two ranges, 2 to 4 and 9 alone.
  for (const IndexRange& run : layerSet_.ranges()) addRange(run);
}

std::string ArbitraryLayerPicker::description() const {
  return LayerPicker::description() + " layers " + layerSet_.description();
}

void ArbitraryLayerPicker::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(PlistValue(PlistObjectRef(std::make_shared<IndexSet>(layerSet_))), kSetKey);
}

PlistObjectRef ArbitraryLayerPicker::decode(KeyedUnarchiver& coder) {
  PlistValue value = coder.decodeObject(kSetKey, {IndexSet::kClassName});
  // An absent set picks nothing; anything but an index set is refused.
  if (value.isNone()) return std::make_shared<ArbitraryLayerPicker>();
  const PlistObjectRef* object = value.object();
  // A plain value and an object of another class both leave this null, so one check refuses both.
  auto set = object ? std::dynamic_pointer_cast<const IndexSet>(*object) : nullptr;
  if (!set) throw ByteStreamDataBad("layer set is not an index set").setClass(IndexSet::kClassName);
  return std::make_shared<ArbitraryLayerPicker>(*set);
}

}  // namespace kavrell
