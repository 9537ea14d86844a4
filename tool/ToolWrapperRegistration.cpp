#include "tool/ToolWrapperRegistration.h"

#include <mutex>

#include "tool/ActionWrapper.h"
#include "tool/ArchiveNotices.h"
#include "tool/ArchiveVerbWrappers.h"
#include "tool/DumpDiagWrapper.h"
#include "tool/HoldWrapper.h"
#include "tool/InfoToolWrapper.h"
#include "tool/ListWrappers.h"
#include "tool/PrefsWrapper.h"
#include "tool/SnapshotUtilityWrapper.h"
#include "tool/StackVerbWrappers.h"
#include "tool/ToolWrapperRegistry.h"
#include "tool/VersionWrapper.h"
#include "tool/XRefAndKeysWrappers.h"

namespace kavrell {

namespace {

void registerSchedulerVerbWrappers() {
  ToolWrapperRegistry::registerClass<InfoToolWrapper>("InfoToolWrapper");
  ToolWrapperRegistry::registerClass<HoldWrapper>("HoldWrapper");
  ToolWrapperRegistry::registerClass<ActionWrapper>("ActionWrapper");
  ToolWrapperRegistry::registerClass<VersionWrapper>("VersionWrapper");
}

// Each group of verb wrappers adds its registration call here, as do the archive's
// notices to the user.
void registerEveryWrapper() {
  registerArchiveVerbWrappers();
  registerListWrappers();
  registerDumpDiagWrapper();
  registerStackVerbWrappers();
  registerArchiveNotices();
  registerXRefAndKeysWrappers();
  ToolWrapperRegistry::registerClass<PrefsWrapper>("PrefsWrapper");
  registerSnapshotUtilityWrapper();
  registerSchedulerVerbWrappers();
}

}  // namespace

// Once per process: a test may then put a wrapper of its own in.
void registerToolWrappers() {
  static std::once_flag once;
  std::call_once(once, registerEveryWrapper);
}

}  // namespace kavrell
