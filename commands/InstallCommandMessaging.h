// The engine's side of the install command's messages: a served "install" command takes
// setInstallParameters (one property-list dictionary, decoded for the user the engine
// works for, see ipc/InstallComponentCoding.h) besides CommandMessaging. Other commands
// keep the exporter they had.
#pragma once

#include <memory>

#include "ipc/CommandMessaging.h"
#include "ipc/MessageConnection.h"
#include "ipc/VarnixHelper.h"

namespace kavrell {

class InstallCommand;

ExportedObject exportInstallCommand(std::shared_ptr<InstallCommand> command);
// An exporter that serves install commands with exportInstallCommand and hands every
// other command to others (the plain CommandMessaging export when none).
CommandExporter withInstallCommandExport(CommandExporter others);

}  // namespace kavrell
