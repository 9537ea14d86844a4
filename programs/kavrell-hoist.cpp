/*
 * Runs VarnixHoist on the arguments after the program name and exits with its result.
 */
#include <string>
#include <vector>

#include "agents/VarnixHoist.h"

int main(int argc, char** argv) { return kavrell::VarnixHoist::run(std::vector<std::string>(argv + 1, argv + argc)); }
