#include "tool/DeleteLayerCommandWrapper.h"

namespace kavrell {

DeleteLayerCommandWrapper::DeleteLayerCommandWrapper(const ToolVerbProfile& profile)
    : RepositoryCommandWrapper(profile) {}

void DeleteLayerCommandWrapper::setup() {
  if (!layerPicker()) invalidArgument(std::nullopt, "--" + layerOptionSynonym().value_or("layers") + " <range> required");
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell
