/*
 * Turns each command-line argument into a user id, forks a child for it, and has that child query
 * the user's scheduler unit and start it if the query does not report it active. Users are handled
 * strictly one after another, since the parent waits for each child before it reads the next
 * argument. Outcomes inside a child reach only the log: the exit status of the tool tells whether
 * every fork worked, not whether a scheduler runs.
 */
#include "agents/KickStart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "foundation/KLException.h"
#include "platform/SystemLog.h"
#include "platform/UnitRunner.h"
#include "platform/UserDatabase.h"

namespace kavrell {

namespace {

using Type = SystemLog::Type;

// Stand in for an exit status when systemctl gave none. handleUser sees them as non-zero, so after
// a failed query it still tries the start.
constexpr int kSystemctlForkFailed = 254;
constexpr int kSystemctlNotExecuted = 255;
constexpr int kSystemctlSignaled = -3;

void log(const std::string& message, Type type = Type::Default) { SystemLog::write(type, message); }

std::string number(uint64_t value) { return std::to_string(value); }

std::string errnoText(int64_t error) { return "errno=" + std::to_string(error); }

// The steps in which a child takes on the user's identity.
bool isIdentityStep(const std::string& api) {
  // When one of these fails the user cannot be acted for at all, so runSystemctl answers none and
  // handleUser gives up instead of trying the start.
  static const std::set<std::string> steps = {"getpwuid", "setgroups", "setresgid", "setresuid", "setuid"};
  return steps.count(api) > 0;
}

int accountOf(uid_t user) {
  std::string name;
  return UserDatabase::userNameForID(user, name);
}

}  // namespace

std::optional<uid_t> KickStart::userFromArgument(const std::string& argument) {
  // The digit check keeps out signs and spaces, which stoull would accept, and ten digits are
  // enough for 32 bits while keeping stoull from overflowing.
  if (argument.empty() || argument.size() > 10 || argument.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long value = std::stoull(argument);
  // Compared before the cast to uid_t: 4294967797 has ten digits but would become 501 once cut to
  // 32 bits.
  if (value < kFirstUser || value >= uid_t(-1)) return std::nullopt;
  return uid_t(value);
}

KickStart::KickStart(std::shared_ptr<UnitRunner> runner) : runner_(std::move(runner)), accountLookup_(accountOf) {}

int KickStart::run(const std::vector<std::string>& arguments) {
  log("starting: pid=" + number(::getpid()) + ", ppid=" + number(::getppid()) + " uid=" + number(::getuid()) +
      ", euid=" + number(::geteuid()));
  for (const std::string& argument : arguments) {
    std::optional<uid_t> user = userFromArgument(argument);
    if (!user) {
      log("invalid argument '" + argument + "'");
      continue;
    }
    if (!kickStartUserProcess(*user)) return kForkFailureStatus;
  }
  log("exiting: pid=" + number(::getpid()));
  return 0;
}

bool KickStart::kickStartUserProcess(uid_t user) {
  const pid_t child = ::fork();
  if (child < 0) {
    log("could not fork(), " + errnoText(errno), Type::Error);
    return false;
  }
  // The child must end here. If it returned, it would carry on with run's loop and handle the
  // remaining arguments a second time.
  if (child == 0) {
    handleUser(user);
    log("exiting: pid=" + number(::getpid()));
    ::_exit(0);
  }
  log("parent forked child pid=" + number(child) + " for uid=" + number(user));
  int status = 0;
  // Retried when a signal interrupts the wait. The child's status is not used.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void KickStart::handleUser(uid_t user) {
  log("forked process " + number(::getpid()) + " to kickstart user " + number(user), Type::Debug);
  if (::getuid() != 0) {
    log("child fork running as uid=" + number(::getuid()) + ", should be root");
    return;
  }
  if (const int lookup = accountLookup_(user); lookup != 0) {
    // ENOENT means the lookup worked and found no account, so it is logged as errno=0; other
    // values are logged as they are.
    log("uid " + number(user) + " does not exist in PW database, " + errnoText(lookup == ENOENT ? 0 : lookup));
    return;
  }
  // Placed after the checks so that a user without an account costs no delay. The parent waits
  // meanwhile, so at the default 4000 ms three valid users take at least 12 seconds.
  std::this_thread::sleep_for(settleDelay_);
  std::optional<int> active = runSystemctl(user, "is-active");
  if (!active) return;
  if (*active == 0) {
    log("scheduler for user " + number(user) + " is registered with launchd");
    return;
  }
  runSystemctl(user, "start");
}

std::optional<int> KickStart::runSystemctl(uid_t user, const std::string& verb) {
  UnitRunResult result;
  try {
    result = runner_->runAsUser({verb, kSchedulerUnit}, user);
  } catch (const KLException& e) {
    // Either detail may be absent from the exception; an empty API name then falls through to the
    // general case below.
    const std::string api = e.details().count("API") ? e.details().at("API").stringValue() : std::string();
    const int64_t error = e.details().count("POSIXErr") ? e.details().at("POSIXErr").intValue() : 0;
    if (isIdentityStep(api)) {
      log("setuid(" + number(user) + ") failed, " + errnoText(error));
      return std::nullopt;
    }
    if (api == "fork") {
      log("could not fork(), " + errnoText(error), Type::Error);
      return kSystemctlForkFailed;
    }
    log("could not execute systemctl, " + errnoText(error));
    return kSystemctlNotExecuted;
  }
  if (result.status < 0) {
    log("wait for systemctl failed");
    return kSystemctlSignaled;
  }
  log("systemctl " + verb + " " + kSchedulerUnit + " , exit status " + std::to_string(result.status));
  return result.status;
}

}  // namespace kavrell
