/*
 * Passes the question for the detritus package set to the layer.
 */
#include "slicing/LayerSlicing.h"

#include "repository/sets/BigPackageSet.h"

namespace kavrell {

std::shared_ptr<PackageNumberSet> LayerSlicing::detritusPackageSet() { return layer_->detritusPackageSet(); }

}  // namespace kavrell
