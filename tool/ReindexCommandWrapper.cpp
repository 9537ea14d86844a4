/*
 * Passes the verb's profile on to RepositoryCommandWrapper and adds nothing.
 */
#include "tool/ReindexCommandWrapper.h"

namespace kavrell {

ReindexCommandWrapper::ReindexCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

}  // namespace kavrell
