/*
 * Stands in for directory details until they are asked for, holding just a package number.
 * Resolving climbs from the owner node to its root and that root's source, loads the package and
 * builds new details from it.
 */
#include "catalog/layer/LayerPackagePlaceholderDetails.h"

#include "foundation/KLException.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "repository/package/PackageSource.h"

namespace kavrell {

LayerPackagePlaceholderDetails::LayerPackagePlaceholderDetails(uint32_t packageNumber,
                                                               const std::shared_ptr<LayerContainerNode>& owner)
    : LayerPlaceholderDetails(owner), packageNumber_(packageNumber) {}

std::shared_ptr<LayerPackagePlaceholderDetails> LayerPackagePlaceholderDetails::make(
    uint32_t packageNumber, const std::shared_ptr<LayerContainerNode>& owner) {
  return std::make_shared<LayerPackagePlaceholderDetails>(packageNumber, owner);
}

LayerDetailsRef LayerPackagePlaceholderDetails::resolve() {
  const auto node = owner();
  if (!node) throw KLException(KLException::Bug, "placeholder outlived its node").setPackageNumber(packageNumber_);
  const auto root = node->rootNode();
  // A missing root and a root without a source both give null here, so one check covers the two.
  const auto source = root ? root->packageSource() : nullptr;
  if (!source) throw KLException(KLException::Bug, "layer has no record source").setPackageNumber(packageNumber_);
  const auto record = std::dynamic_pointer_cast<DirectoryPackage>(source->package(packageNumber_, kPackageTypeDirectory));
  // Null when the package is of another class; that is Data, not Bug, since the stored catalog and
  // not the tree is at odds.
  if (!record) {
    throw KLException(KLException::Data, "unexpected package type")
        .setPackageNumber(packageNumber_)
        .setExpected(KLException::getNameForPackageType(kPackageTypeDirectory))
        .setFlag(".IndexBad");
  }
  return LayerDirectoryPackageDetails::make(*record, node);
}

}  // namespace kavrell
