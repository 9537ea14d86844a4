/*
 * Enters the wrapper classes of the archive verbs in the tool's wrapper registry, each under a
 * string equal to its class name. The class is given as a template argument and the name as
 * separate text, so the compiler does not notice when the two differ. A new archive verb wrapper
 * needs both its include and its line here.
 */
#include "tool/ArchiveVerbWrappers.h"

#include "tool/CaptureCommandWrapper.h"
#include "tool/CompactCommandWrapper.h"
#include "tool/CreateRepositoryCommandWrapper.h"
#include "tool/DeleteItemCommandWrapper.h"
#include "tool/DeleteLayerCommandWrapper.h"
#include "tool/EncryptCommandWrapper.h"
#include "tool/InflateCommandWrapper.h"
#include "tool/MergeCommandWrapper.h"
#include "tool/MigrateCommandWrapper.h"
#include "tool/RecallCommandWrapper.h"
#include "tool/ReindexCommandWrapper.h"
#include "tool/RepairCommandWrapper.h"
#include "tool/RestoreCommandWrapper.h"
#include "tool/ToolWrapperRegistry.h"
#include "tool/VerifyCommandWrapper.h"

namespace kavrell {

void registerArchiveVerbWrappers() {
  ToolWrapperRegistry::registerClass<CreateRepositoryCommandWrapper>("CreateRepositoryCommandWrapper");
  ToolWrapperRegistry::registerClass<CaptureCommandWrapper>("CaptureCommandWrapper");
  ToolWrapperRegistry::registerClass<RecallCommandWrapper>("RecallCommandWrapper");
  ToolWrapperRegistry::registerClass<RestoreCommandWrapper>("RestoreCommandWrapper");
  ToolWrapperRegistry::registerClass<VerifyCommandWrapper>("VerifyCommandWrapper");
  ToolWrapperRegistry::registerClass<ReindexCommandWrapper>("ReindexCommandWrapper");
  ToolWrapperRegistry::registerClass<RepairCommandWrapper>("RepairCommandWrapper");
  ToolWrapperRegistry::registerClass<InflateCommandWrapper>("InflateCommandWrapper");
  // No include above bears this class's name: its declaration comes in through one of the other
  // headers, so removing one that looks unneeded can break this line.
  ToolWrapperRegistry::registerClass<DeflateCommandWrapper>("DeflateCommandWrapper");
  ToolWrapperRegistry::registerClass<MigrateCommandWrapper>("MigrateCommandWrapper");
  ToolWrapperRegistry::registerClass<MergeCommandWrapper>("MergeCommandWrapper");
  ToolWrapperRegistry::registerClass<DeleteLayerCommandWrapper>("DeleteLayerCommandWrapper");
  ToolWrapperRegistry::registerClass<DeleteItemCommandWrapper>("DeleteItemCommandWrapper");
  ToolWrapperRegistry::registerClass<CompactCommandWrapper>("CompactCommandWrapper");
  ToolWrapperRegistry::registerClass<EncryptCommandWrapper>("EncryptCommandWrapper");
}

}  // namespace kavrell
