// kavrell-kickstart UID ...: run at boot by root's service manager, starts the background
// scheduler of each member user named whose scheduler is not running.
#include <string>
#include <vector>

#include "agents/KickStart.h"
#include "platform/UnitRunner.h"

int main(int argc, char** argv) {
  kavrell::KickStart kickStart(kavrell::UnitRunner::shared());
  return kickStart.run(std::vector<std::string>(argv + 1, argv + argc));
}
