// MigrateCommand: the task loop, and the identifier exchange between two archives.
#include "commands/MigrateCommand.h"

#include <sys/stat.h>

#include <filesystem>

#include "commands/CommandInfo.h"
#include "foundation/Logr.h"
#include "foundation/NameComparison.h"
#include "foundation/Process.h"
#include "ipc/CommandStatusMonitor.h"
#include "platform/FileCalls.h"
#include "repository/package/PreparationMode.h"

namespace kavrell {

namespace {

// The shift is defined only for task numbers 0 to 31, so callers reduce or bound the number before
// they come here.
constexpr uint32_t bit(uint32_t task) { return uint32_t(1) << task; }

std::string describeIdentifier(const std::optional<std::string>& identifier) {
  return identifier ? *identifier : std::string("(none)");
}

}  // namespace

std::shared_ptr<MigrateCommand> MigrateCommand::make() { return std::make_shared<MigrateCommand>(Private{}); }

void MigrateCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

void MigrateCommand::addMigrationTask(int task) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Converted to unsigned before the modulo, so a negative number also lands in 0 to 31: -1
  // becomes 4294967295 and sets bit 31. 33 sets bit 1, the same bit as the exchange.
  tasks_ |= bit(uint32_t(task) % 32);
}

void MigrateCommand::setAlternateRepPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Resolved against the working directory at the time of this call, so a later change of
  // directory does not move the target. The normalising works on the text alone and follows no
  // link.
  alternatePath_ = std::filesystem::absolute(path).lexically_normal().string();
}

uint32_t MigrateCommand::migrationTasks() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return tasks_;
}

std::optional<std::string> MigrateCommand::alternateRepPath() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return alternatePath_;
}

std::string MigrateCommand::functionalDescriptionBrief(bool) const {
  const std::string archive = repositoryDisplayName();
  return archive.empty() ? std::string("Migrate") : "Migrate " + archive;
}

uint64_t MigrateCommand::preparationMode() const {
  const uint32_t tasks = migrationTasks();
  if (tasks & bit(kExchangeTask)) {
    // The exchange bit must be the whole set: task 1 alone gives 2 and passes, tasks 0 and 1
    // together give 3 and are refused.
    if (tasks != bit(kExchangeTask)) throw KLException(KLException::Syntax, "cannot combine xchngid with other tasks");
    if (!alternateRepPath()) throw KLException(KLException::Syntax, "missing second archive path");
    // Only the archive's lock is taken: no other command saves its status meanwhile.
    return PreparationMode::kModify;
  }
  return (tasks & bit(kUpgradeTask)) ? kUpgradeMode : kNoTaskMode;
}

void MigrateCommand::execute() {
  try {
    loadPreferences();
    prepareRepository();
    Process::assertSingleNoIdleSleepWithDescription(logDescription());
    if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
    setCanCancel(false);
    const uint32_t tasks = migrationTasks();
    // Tasks run in ascending order of their bits, and the loop ends once no higher bit is left:
    // for a set of 2, pass 0 is skipped, pass 1 exchanges, and 2 >> 2 is 0. The bound of 32 is
    // tested first because a shift by 32 is undefined. A bit other than the two known ones passes
    // through without work.
    for (uint32_t task = 0; task < 32 && (tasks >> task) != 0; ++task) {
      if (!(tasks & bit(task))) continue;
      if (task == kUpgradeTask) pre30Upgrade();
      if (task == kExchangeTask) exchangeRepositoryIDs();
    }
    repository()->finish();
    repository()->close();
  } catch (const std::exception& failure) {
    // Reached also when loadPreferences or prepareRepository failed, before the assertion was
    // taken, so rescinding must tolerate having nothing to release.
    Process::rescindSinglePowerManagerAssertion();
    stopWithException(failure);
    throw;
  }
  Process::rescindSinglePowerManagerAssertion();
}

void MigrateCommand::refuseSameArchive(const RepositoryPackage& second) const {
  struct stat mine {}, theirs {};
  // If either path cannot be examined, the comparison is skipped and nothing is refused here.
  if (::stat(repository()->completePath().c_str(), &mine) != 0 || ::stat(second.completePath().c_str(), &theirs) != 0)
    return;
  // Inode numbers are unique only within one file system, so the device must match as well.
  if (mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) {
    throw KLException(KLException::Syntax, "the second archive is the archive itself")
        .setStrPath(second.completePath());
  }
}

void MigrateCommand::exchangeRepositoryIDs() {
  // The dereference needs a path to be set; preparationMode refuses an exchange without one.
  const std::string path = *alternateRepPath();
  // "no such archive" / "archive path is not a package" for anything else.
  auto second = RepositoryPackage::makeWithRepositoryPath(path);
  refuseSameArchive(*second);
  LogLine replica = Logr::log(kLogPlain, "replica " + second->displayName());
  Logr::log(kLogDetails, replica, "path", PlistValue(path));
  // Held for writing until both records are saved (a busy archive ends the command).
  second->prepareWithMode(PreparationMode::kModify);
  try {
    auto mine = RepositoryStatus::statusForRepository(*repository());
    auto theirs = RepositoryStatus::statusForRepository(*second);
    // Both identifiers are copied before any write: the status of the command's archive is
    // overwritten twice, and its old identifier is still needed for the second save and the log.
    const auto a = mine->repositoryUUID();
    const auto b = theirs->repositoryUUID();
    // Two empty optionals compare equal as well, so a pair without identifiers would end here with
    // nothing written.
    if (mine == theirs || a == b) {
      LogLine same = Logr::log(kLogPlain, "Archive identifiers are the same; no change");
      Logr::log(kLogDetails, same, "identifier", PlistValue(describeIdentifier(a)));
    } else {
      writeIdentifiers(*mine, *theirs, a, b);
      LogLine exchanged = Logr::log(kLogPlain, "Archive identifiers exchanged");
      // Each detail pairs an identifier with the archive that holds it now, so the command's old
      // one stands beside the second archive's path.
      Logr::log(kLogDetails, exchanged, describeIdentifier(a), PlistValue(second->completePath()));
      Logr::log(kLogDetails, exchanged, describeIdentifier(b), PlistValue(repository()->completePath()));
    }
  } catch (...) {
    second->close();
    throw;
  }
  second->close();
}

// Three saves, so that no moment between two of them has both archives with one
// identifier (also when either has none): (a, b) -> (fresh, b) -> (fresh, a) -> (b, a).
void MigrateCommand::writeIdentifiers(RepositoryStatus& mine, RepositoryStatus& theirs,
                                      const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Drawn again while it equals either identifier; an absent one cannot collide and is passed
  // over.
  std::string fresh = generateUUID();
  while ((a && fresh == *a) || (b && fresh == *b)) fresh = generateUUID();
  mine.setRepositoryUUID(fresh);
  mine.save();
  // A named point where a test can end the process: here the archives hold (fresh, b), at the next
  // point (fresh, a).
  FileCalls::current().point("migrate.exchange.fresh");
  theirs.setRepositoryUUID(a);
  theirs.save();
  FileCalls::current().point("migrate.exchange.second");
  mine.setRepositoryUUID(b);
  mine.save();
}

}  // namespace kavrell
