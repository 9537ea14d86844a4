#include "commands/EngineCommands.h"
#include "ipc/HelperProcessEntry.h"
#include "tool/RunCommandLineTool.h"

int main(int argc, char** argv) {
  kavrell::registerEngineCommands();
  return kavrell::HelperProcessMain(argc, argv, kavrell::RunCommandLineTool);
}
