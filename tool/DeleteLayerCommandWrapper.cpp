/*
 * Deletes layers or slices depending on whether the arguments name a stack, and insists on a range
 * either way.
 */
#include "tool/DeleteLayerCommandWrapper.h"

#include "stacks/StackConfiguration.h"

namespace kavrell {

DeleteLayerCommandWrapper::DeleteLayerCommandWrapper(const ToolVerbProfile& profile) : StackCommandWrapper(profile) {}

std::string DeleteLayerCommandWrapper::commandName() const {
  return stackCommand() ? kStackCommandName : StackCommandWrapper::commandName();
}

void DeleteLayerCommandWrapper::setup() {
  // The message uses the layer option's synonym when there is one, else it reads "--layers <range>
  // required".
  if (!layerPicker()) invalidArgument(std::nullopt, "--" + layerOptionSynonym().value_or("layers") + " <range> required");
  StackCommandWrapper::setup();
}

void DeleteLayerCommandWrapper::doIt() {
  if (std::shared_ptr<StackConfiguration> configuration = stackConfiguration()) sendStackSettings(*configuration);
  StackCommandWrapper::doIt();
}

}  // namespace kavrell
