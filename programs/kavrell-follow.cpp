// kavrell-follow: follows a running command, found by its identifier through the
// switchboard, to its end; prints what the command reports and ends with the status
// the tool would give for that end.
#include <cstdio>
#include <string>

#include "foundation/KLException.h"
#include "ipc/CommandFollower.h"
#include "ipc/SocketSwitchboardLink.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs("usage: kavrell-follow <command identifier>\n", stderr);
    return 1;
  }
  try {
    kavrell::InstalledSwitchboard switchboard = kavrell::installSocketSwitchboardConnection();
    kavrell::CommandFollower follower(argv[1], [](const std::string& line) {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    });
    return follower.run();
  } catch (const kavrell::KLException& e) {
    std::fputs(("kavrell-follow: " + e.reason() + "\n").c_str(), stderr);
    return 2;
  }
}
