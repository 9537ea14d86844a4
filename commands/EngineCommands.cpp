/*
 * Fills the process-wide tables from which commands are later made by name. The layer catalog
 * comes first, then the commands one by one, and last the factory that leads CommandMessaging to
 * the command table. All of it runs under one once-flag, so a caller that returns normally finds
 * the whole list done, whichever thread did the work.
 */
#include "commands/EngineCommands.h"

#include <mutex>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "commands/CaptureCommand.h"
#include "commands/CombineCommand.h"
#include "commands/Command.h"
#include "commands/CompactCommand.h"
#include "commands/CorrectionCommand.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/DeleteItemCommand.h"
#include "commands/DeleteLayerCommand.h"
#include "commands/DumpCommand.h"
#include "commands/EncryptCommand.h"
#include "commands/InstallCommand.h"
#include "commands/MergeCommand.h"
#include "commands/MigrateCommand.h"
#include "commands/RecallCommand.h"
#include "commands/ReindexCommand.h"
#include "commands/RepairCommand.h"
#include "commands/RestoreCommand.h"
#include "commands/VerifyCommand.h"

namespace kavrell {

void registerEngineCommands() {
  static std::once_flag once;
  // A thread that calls meanwhile waits here until the first has finished. If a registration
  // throws, the flag stays unset and the next call runs the list again from the start.
  std::call_once(once, [] {
    registerLayerCatalog();
    CreateRepositoryCommand::registerInCommandTable();
    CaptureCommand::registerInCommandTable();
    DumpCommand::registerInCommandTable();
    InstallCommand::registerInCommandTable();
    RecallCommand::registerInCommandTable();
    RestoreCommand::registerInCommandTable();
    RepairCommand::registerInCommandTable();
    VerifyCommand::registerInCommandTable();
    ReindexCommand::registerInCommandTable();
    CorrectionCommand::registerInCommandTable();
    MigrateCommand::registerInCommandTable();
    MergeCommand::registerInCommandTable();
    DeleteLayerCommand::registerInCommandTable();
    DeleteItemCommand::registerInCommandTable();
    CombineCommand::registerInCommandTable();
    CompactCommand::registerInCommandTable();
    EncryptCommand::registerInCommandTable();
    CommandMessaging::setFactory(
        [](const std::string& name) -> std::shared_ptr<CommandMessaging> { return Command::commandForName(name); });
  });
}

}  // namespace kavrell
