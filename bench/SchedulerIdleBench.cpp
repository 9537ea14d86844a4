// The scheduler agent at rest: with many actions and none due, how much processor time
// does it take over a stretch of wall time? Runs the built kavrell-scheduler beside its
// switchboard in a folder of its own and reads the agent's user and system time from
// /proc before and after the stretch (its start-up is left out).
//
//   SchedulerIdleBench [--actions N] [--seconds S]     (defaults 200 and 600)
//
// As root the programs run as nobody (the scheduler refuses root).
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/ActionItem.h"
#include "actions/ActionSummary.h"
#include "actions/ActionVerb.h"
#include "actions/ActionsRegistration.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/testing/DailySchedule.h"

namespace {

using namespace std::chrono_literals;
constexpr uid_t kNobody = 65534;

pid_t startAs(const std::string& program, uid_t user) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// User plus system time of a process, in seconds.
double processorSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

void stop(pid_t pid, int signal) {
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int actions = 200, seconds = 600;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string option = argv[index];
    if (option == "--actions") actions = std::atoi(argv[index + 1]);
    if (option == "--seconds") seconds = std::atoi(argv[index + 1]);
  }
  const uid_t user = ::geteuid() == 0 ? kNobody : ::geteuid();
  char pattern[] = "/tmp/kavrell-scheduler-idle-XXXXXX";
  const std::string base = ::mkdtemp(pattern);
  for (const char* name : {"data", "runtime", "root"}) std::filesystem::create_directories(base + "/" + name);
  ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
  ::setenv("KAVRELL_LOCAL_ROOT", (base + "/root").c_str(), 1);
  kavrell::registerActionClasses();

  // Every action next due half a day from now.
  std::filesystem::create_directories(kavrell::ActionSummary::documentPath());
  for (int index = 0; index < actions; ++index) {
    auto action = kavrell::ActionItem::make();
    action->setRepositoryReference(
        kavrell::RepositoryPathReference::referenceToPath(base + "/archive" + std::to_string(index) + ".varnia"));
    action->setVerb(std::make_shared<kavrell::VerifyVerb>());
    action->setSchedule(kavrell::testing::dailyScheduleFrom(kavrell::ActionSummary::now() + 12h));
    action->writeToFile(kavrell::ActionSummary::documentPath() + "/action" + std::to_string(index) + ".klaction");
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) ::lchown(entry.path().c_str(), user, user);
  ::lchown(base.c_str(), user, user);
  ::chmod((base + "/runtime").c_str(), 0700);

  const pid_t switchboard = startAs(KAVRELL_SWITCHBOARD_PATH, user);
  std::this_thread::sleep_for(2s);
  const pid_t scheduler = startAs(KAVRELL_SCHEDULER_PATH, user);
  std::this_thread::sleep_for(10s);
  const double before = processorSeconds(scheduler);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = processorSeconds(scheduler) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d actions, none due: scheduler used %.3f s of processor time in %.1f s (%.4f %%; goal at most 1 %%)\n",
              actions, used, wall, 100.0 * used / wall);
  stop(scheduler, SIGINT);
  stop(switchboard, SIGTERM);
  std::filesystem::remove_all(base);
  return 0;
}
