/*
 * Runs VarnixSwitchboard on the arguments after the program name, with the socket listener factory
 * set in its environment beforehand.
 */
#include <string>
#include <vector>

#include "agents/SwitchboardSocketService.h"
#include "agents/VarnixSwitchboard.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  kavrell::VarnixSwitchboard::Environment environment;
  environment.listen = kavrell::socketSwitchboardListenerFactory();
  return kavrell::VarnixSwitchboard::run(arguments, environment);
}
