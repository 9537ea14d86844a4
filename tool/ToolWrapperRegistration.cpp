#include "tool/ToolWrapperRegistration.h"

#include "tool/ArchiveNotices.h"
#include "tool/ArchiveVerbWrappers.h"
#include "tool/DumpDiagWrapper.h"
#include "tool/ListWrappers.h"
#include "tool/PrefsWrapper.h"
#include "tool/SnapshotUtilityWrapper.h"
#include "tool/StackVerbWrappers.h"
#include "tool/ToolWrapperRegistry.h"
#include "tool/XRefAndKeysWrappers.h"

namespace kavrell {

// Each group of verb wrappers adds its registration call here, as do the archive's
// notices to the user.
void registerToolWrappers() {
  registerArchiveVerbWrappers();
  registerListWrappers();
  registerDumpDiagWrapper();
  registerStackVerbWrappers();
  registerArchiveNotices();
  registerXRefAndKeysWrappers();
  ToolWrapperRegistry::registerClass<PrefsWrapper>("PrefsWrapper");
  registerSnapshotUtilityWrapper();
}

}  // namespace kavrell
