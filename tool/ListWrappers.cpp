// Registration of the wrappers of the listing verbs.
#include "tool/ListWrappers.h"

#include "tool/ListWrapper.h"
#include "tool/ToolWrapperRegistry.h"

namespace kavrell {

void registerListWrappers() { ToolWrapperRegistry::registerClass<ListWrapper>("ListWrapper"); }

}  // namespace kavrell
