// Registration of the wrappers of the verbs "xref" and "keys".
#include "tool/XRefAndKeysWrappers.h"

#include "tool/KeysWrapper.h"
#include "tool/ToolWrapperRegistry.h"
#include "tool/XRefWrapper.h"

namespace kavrell {

void registerXRefAndKeysWrappers() {
  ToolWrapperRegistry::registerClass<XRefWrapper>("XRefWrapper");
  ToolWrapperRegistry::registerClass<KeysWrapper>("KeysWrapper");
}

}  // namespace kavrell
