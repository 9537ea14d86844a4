#include "commands/Command.h"
#include "commands/EngineCommands.h"
#include "commands/EngineKeychainRequests.h"
#include "commands/InstallCommandMessaging.h"
#include "commands/MonitorListenerProvision.h"
#include "ipc/HelperProcessEntry.h"
#include "ipc/ListenerXPCConnection.h"
#include "ipc/VarnixHelper.h"
#include "slicing/StackCommands.h"
#include "commands/ArchiveCommandSettings.h"
#include "platform/AllocatorSettings.h"
#include "tool/RunCommandLineTool.h"

int main(int argc, char** argv) {
  // Before any thread starts: the heaps are set up once, for the whole process.
  kavrell::AllocatorSettings::engine().apply();
  kavrell::registerEngineCommands();
  kavrell::registerStackCommands();
  // A command served here for the user asks the user's session for archive passwords.
  kavrell::installEngineKeychainRequests();
  // A command served in an engine takes the archive verbs' settings and reports to
  // listener services of other programs.
  kavrell::setCommandExporter(kavrell::withInstallCommandExport(kavrell::exportArchiveCommand));
  kavrell::Command::setPublishedListenerFactory(kavrell::ListenerXPCConnection::publishedFactory());
  kavrell::installMonitorListenerProvision();
  return kavrell::HelperProcessMain(argc, argv, kavrell::RunCommandLineTool);
}
