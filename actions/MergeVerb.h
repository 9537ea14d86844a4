// MergeVerb: merges the layers its picker chooses ("merge"). Keyed form: "picker" (a
// LayerPicker kind). Valid only with a picker whose settings can select layers.
#pragma once

#include <memory>

#include "actions/ActionVerb.h"
#include "catalog/layer/LayerPicker.h"

namespace kavrell {

class MergeVerb : public ActionVerb {
 public:
  static constexpr const char* kClassName = "MergeVerb";

  MergeVerb() = default;
  explicit MergeVerb(LayerPickerRef picker) : layerPicker_(std::move(picker)) {}

  const LayerPickerRef& layerPicker() const { return layerPicker_; }
  void setLayerPicker(LayerPickerRef picker) { layerPicker_ = std::move(picker); }

  std::optional<std::string> commandName() const override { return std::string("merge"); }
  bool isValid() const override { return layerPicker_ && layerPicker_->preflightIsGo(); }
  // The command gets a copy of the picker: a run must not change the stored one.
  void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const override;
  std::string displayDescription() const override { return "Merge Layers"; }

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  bool sameFields(const ActionVerb& other) const override;

 private:
  LayerPickerRef layerPicker_;
};

}  // namespace kavrell
