#include "ipc/HelperProcessEntry.h"

namespace kavrell {

int HelperProcessMain(int argc, char** argv, ToolEntry runTool) {
  return runTool(argc, argv);
}

}  // namespace kavrell
