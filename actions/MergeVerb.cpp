/*
 * Hands a layer picker to the merge command and archives it with the verb. The picker is copied
 * both on its way in from an archive and on its way out to a command, so neither side shares the
 * stored one.
 */
#include "actions/MergeVerb.h"

#include "actions/ActionTypedDecoding.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

void MergeVerb::setupCommand(ArchiveCommandSettings& command, URLResourceChaparone*) const {
  command.setLayerPicker(layerPicker_ ? layerPicker_->copy() : nullptr);
}

void MergeVerb::encodeWithCoder(KeyedArchiver& coder) const {
  // Without a picker the key is still written, with an empty value.
  coder.encodeObject(layerPicker_ ? PlistValue(PlistObjectRef(layerPicker_)) : PlistValue(), "picker");
}

PlistObjectRef MergeVerb::decode(KeyedUnarchiver& coder) {
  auto verb = std::make_shared<MergeVerb>();
  // Any registered kind derived from LayerPicker is accepted, not just the base class.
  auto picker = actioncoding::decodeObject(coder, "picker", archivedClassesDerivedFrom(LayerPicker::kClassName));
  if (picker) verb->layerPicker_ = std::dynamic_pointer_cast<const LayerPicker>(picker)->copy();
  return verb;
}

bool MergeVerb::sameFields(const ActionVerb& other) const {
  const auto& picker = static_cast<const MergeVerb&>(other).layerPicker_;
  // Two verbs without a picker are equal; one with and one without are not.
  if (!layerPicker_ || !picker) return !layerPicker_ && !picker;
  // Pickers compare by identity; two with the same settings archive alike.
  return LayerPicker::archivedData(layerPicker_) == LayerPicker::archivedData(picker);
}

}  // namespace kavrell
