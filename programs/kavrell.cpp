#include "commands/EngineCommands.h"
#include "ipc/HelperProcessEntry.h"
#include "slicing/StackCommands.h"
#include "tool/RunCommandLineTool.h"

int main(int argc, char** argv) {
  kavrell::registerEngineCommands();
  kavrell::registerStackCommands();
  return kavrell::HelperProcessMain(argc, argv, kavrell::RunCommandLineTool);
}
