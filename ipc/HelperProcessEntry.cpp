#include "ipc/HelperProcessEntry.h"

#include <atomic>

namespace kavrell {

namespace {
std::atomic<bool> runsInProcess{false};
}

bool toolRunsCommandInProcess() { return runsInProcess.load(); }
void setToolRunsCommandInProcess(bool on) { runsInProcess.store(on); }

int HelperProcessMain(int argc, char** argv, ToolEntry runTool) {
  return runTool(argc, argv);
}

}  // namespace kavrell
