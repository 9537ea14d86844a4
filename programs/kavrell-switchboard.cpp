#include <string>
#include <vector>

#include "agents/VarnixSwitchboard.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return kavrell::VarnixSwitchboard::run(arguments, {});
}
