/*
 * Wraps the plain export of a command in a handler that answers setInstallParameters itself and
 * passes each other method on. The plain export is made once and shares ownership of the same
 * command.
 */
#include "commands/InstallCommandMessaging.h"

#include "commands/InstallCommand.h"
#include "foundation/KLException.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/InstallComponentCoding.h"

namespace kavrell {

ExportedObject exportInstallCommand(std::shared_ptr<InstallCommand> command) {
  ExportedObject base = exportCommandMessaging(command);
  return ExportedObject{&installCommandMessagingProtocol(), [command, base](Message& call, const MessageReply& reply) {
                          if (call.method != "setInstallParameters") {
                            base.handle(call, reply);
                            return;
                          }
                          const PlistDictionary* parameters = call.arguments.at(0).dictionary();
                          // A first argument that is no dictionary ends the call here, so the
                          // command keeps the parameters it had.
                          if (!parameters) throw KLException(KLException::IPC, "install parameters are a dictionary");
                          command->setInstallParameters(*parameters);
                        }};
}

CommandExporter withInstallCommandExport(CommandExporter others) {
  return [others](std::shared_ptr<CommandMessaging> command) {
    // The cast looks at the command's actual type, so install commands are served here even when
    // others is given.
    if (auto install = std::dynamic_pointer_cast<InstallCommand>(command)) return exportInstallCommand(install);
    return others ? others(command) : exportCommandMessaging(command);
  };
}

}  // namespace kavrell
