// LayerSlicing: an archive layer seen as the upstream side of a slice group: it answers
// what a stack slice answers (StackSlicing) from the layer's session record and
// references. Holds the layer; the layer's archive must stay open while it is asked.
#pragma once

#include <memory>

#include "catalog/layer/LayerSession.h"
#include "stacks/StackSlicing.h"

namespace kavrell {

class LayerSlicing : public StackSlicing {
 public:
  explicit LayerSlicing(LayerSessionRef layer) : layer_(std::move(layer)) {}
  const LayerSessionRef& layer() const { return layer_; }

  std::optional<PlistDate> sessionDate() const override { return layer_->sessionDate(); }
  uint32_t sessionNumber() const override { return layer_->sessionNumber(); }
  uint32_t sliceGeneration() const override { return layer_->sliceGeneration(); }
  SpecialDates specialDates() const override { return layer_->specialDates().value_or(SpecialDates{}); }
  std::shared_ptr<BigPackageSet> completePackageSet() override { return layer_->completePackageSet(); }
  std::shared_ptr<BigPackageSet> slicePackageSet() override { return layer_->slicePackageSet(); }
  std::shared_ptr<BigPackageSet> sharedPackageSet() override { return layer_->sharedPackageSet(); }
  std::shared_ptr<PackageNumberSet> detritusPackageSet() override;
  std::shared_ptr<PackageNumberSet> packageSetForClasses(uint32_t classMask) override {
    return layer_->packageSetForClasses(uint8_t(classMask));
  }
  bool sliceBroken() const override { return layer_->sliceBroken(); }
  std::optional<std::string> readableSliceProblem() const override { return layer_->readableSliceProblem(); }
  bool isArchiveLayer() const override { return true; }

 private:
  LayerSessionRef layer_;
};

}  // namespace kavrell
