// LayerPackagePlaceholderDetails: the placeholder of a folder whose directory record
// (type 4) has not been read. Answers its package number without reading; resolving
// reads the record through the owner's root's record source.
#pragma once

#include <cstdint>

#include "catalog/layer/LayerPlaceholderDetails.h"

namespace kavrell {

class LayerPackagePlaceholderDetails : public LayerPlaceholderDetails {
 public:
  LayerPackagePlaceholderDetails(uint32_t packageNumber, const std::shared_ptr<LayerContainerNode>& owner);
  static std::shared_ptr<LayerPackagePlaceholderDetails> make(uint32_t packageNumber,
                                                              const std::shared_ptr<LayerContainerNode>& owner);

  std::string className() const override { return "LayerPackagePlaceholderDetails"; }
  uint32_t packageNumber() const { return packageNumber_; }
  uint32_t sourcePackageNumber() override { return packageNumber_; }
  // New LayerDirectoryPackageDetails from the record. Raises what the record source
  // raises (unassigned number, damaged record, wrong record type), "Bug" when the owner
  // is gone or its root has no record source.
  LayerDetailsRef resolve() override;

 private:
  const uint32_t packageNumber_;
};

}  // namespace kavrell
