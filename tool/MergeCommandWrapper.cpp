/*
 * Builds the merge verb's wrapper by passing its profile to the repository wrapper.
 */
#include "tool/MergeCommandWrapper.h"

namespace kavrell {

MergeCommandWrapper::MergeCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

}  // namespace kavrell
