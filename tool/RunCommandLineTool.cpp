#include "tool/RunCommandLineTool.h"

namespace kavrell {

int RunCommandLineTool(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 1;
}

}  // namespace kavrell
