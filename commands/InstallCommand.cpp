/*
 * Decodes a dictionary of install parameters and carries them out: it removes and installs
 * components, brings the member's power events in line with the requests, sweeps stale snapshots
 * and their mount folders, and corrects the ownership of a preferences folder. The values pass
 * from parametersFromDictionary through InstallParameters into members, and execute() picks its
 * steps by which of them are set. A refused dictionary does not throw when it is set; it is kept
 * and thrown by execute(). The steps share the process's identity, switching between root and the
 * user, so a new step must set the identity it needs and not leave root behind.
 */
#include "commands/InstallCommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "commands/InstallCommandPower.h"
#include "commands/InstallCommandSnapshots.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/RotatingLogr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/InstallComponentCoding.h"
#include "platform/OwnedDescriptor.h"
#include "platform/Snapshots.h"
#include "platform/UserFolders.h"
#include "processing/CaptureSnapshot.h"

namespace kavrell {

namespace {

// Opens the folder at path, which must lie beneath the library folder: the library as
// UserFolders opens it, every name below without following a link. -1 when absent or
// anything on the way is not a plain folder.
OwnedDescriptor openBeneath(const std::string& library, const std::string& path) {
  // The slash in the compared prefix keeps out a sibling such as "/h/Lx" for the library "/h/L",
  // and also the library folder itself.
  if (path.compare(0, library.size() + 1, library + "/") != 0) return OwnedDescriptor();
  OwnedDescriptor current(openFolder(library));
  size_t start = library.size() + 1;
  // With the library "/h/L" and the path "/h/L/P/R", start is 5, then 7, giving "P" and "R"; then
  // it is 9, past the length 8, and the loop ends. A trailing slash yields an empty last name,
  // which is refused.
  while (current.valid() && start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return OwnedDescriptor();
    // Each name is opened relative to the folder already held, so renaming a folder higher up
    // cannot lead the walk elsewhere. The argument is evaluated before reset closes the parent,
    // and a failed open leaves no valid descriptor, which ends the loop.
    current.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
  return current;
}

void fixOwner(int fd, const std::string& path, uid_t user, gid_t group) {
  struct stat st {};
  // Leaves early when the owner and group already match, so the log line appears only for a real
  // change.
  if (::fstat(fd, &st) != 0 || (st.st_uid == user && st.st_gid == group)) return;
  // The empty path with AT_EMPTY_PATH changes the very file behind the descriptor. It also works
  // on the O_PATH descriptors fixOwnership passes in, which plain fchown rejects.
  if (::fchownat(fd, "", user, group, AT_EMPTY_PATH) == 0) {
    Logr::log(kLogDebug, nullptr, "fixed ownership of " + path);
  }
}

[[noreturn]] void malformed(const std::string& key, const std::string& reason) {
  // The key opens the message and is also kept as a detail: "snap_age" gives "snap_age is not a
  // number".
  throw KLException(KLException::IPC, key + " " + reason).setDetail(PlistValue(key), "key");
}

LogLine logLineValue(const std::string& key, const PlistValue& value) {
  if (!value.isDictionary()) malformed(key, "is not a log line");
  return LogLineIdent::unarchive(*value.dictionary());
}

bool booleanValue(const std::string& key, const PlistValue& value) {
  // No conversion takes place: an integer 1 is refused, not read as true.
  if (value.kind() != PlistValue::Kind::Boolean) malformed(key, "is not a boolean");
  return value.boolValue();
}

std::vector<std::string> absolutePaths(const std::string& key, const PlistValue& value) {
  const PlistArray* entries = value.array();
  if (!entries) malformed(key, "is not an array");
  std::vector<std::string> paths;
  for (const PlistValue& entry : *entries) {
    // The order of the tests matters: the kind is checked before the string is dereferenced, and
    // emptiness before its first character is taken. One bad entry refuses the whole array.
    if (!entry.isString() || entry.string()->empty() || entry.string()->front() != '/')
      malformed(key, "holds a value that is not an absolute path");
    paths.push_back(*entry.string());
  }
  return paths;
}

double hoursValue(const std::string& key, const PlistValue& value) {
  if (value.kind() != PlistValue::Kind::Real && value.kind() != PlistValue::Kind::Integer &&
      value.kind() != PlistValue::Kind::Unsigned)
    malformed(key, "is not a number");
  double hours = value.realValue();
  // The finiteness test is needed besides the sign test, since NaN < 0 is false and would let NaN
  // through. Zero is a valid age.
  if (!std::isfinite(hours) || hours < 0) malformed(key, "is not an age");
  return hours;
}

std::mutex powerFactoryLock;
InstallCommand::PowerScheduleFactory powerFactory;

std::unique_ptr<PowerSchedule> makePowerSchedule() {
  // The factory runs with the lock held, so it must not call setPowerScheduleFactoryForTesting,
  // which takes the same lock.
  std::lock_guard guard(powerFactoryLock);
  return powerFactory ? powerFactory() : systemPowerSchedule();
}

// A text shorter than the prefix compares unequal, so it needs no length check.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The power log line's records: the event's values at "Details" (the identifier at "#debug#"
// for a refused schedule, as the event's owner is already named by its action).
void logPowerRefusal(const LogLine& parent, const char* message, const ScheduledPowerEvent& event, int32_t code,
                     const std::string& reason, bool identifierDetailed) {
  LogLine line = Logr::log(kLogCurious, parent, message);
  Logr::log(kLogDetails, line, "time", PlistValue(event.time));
  Logr::log(kLogDetails, line, "eventtype", PlistValue(event.eventType));
  Logr::log(identifierDetailed ? kLogDetails : kLogDebug, line, "scheduledby", PlistValue(event.scheduledBy));
  Logr::log(kLogDetails, line, "IOReturn", PlistValue(int64_t(code)));
  if (!reason.empty()) Logr::log(kLogDebug, line, "reason", PlistValue(reason));
}

// The member's scheduler events that no request wants; takes the requests already
// scheduled out of pending.
std::vector<ScheduledPowerEvent> unwantedEvents(PowerSchedule& schedule, std::vector<ActionPowerRequest>& pending,
                                                uid_t member) {
  std::vector<ScheduledPowerEvent> unwanted;
  for (const ScheduledPowerEvent& event : schedule.copyScheduledPowerEvents()) {
    // Only this member's events of the scheduler: other members' and programs' stay.
    if (event.uid != member || !startsWith(event.scheduledBy, ActionPowerRequest::kSchedulerIdentifier)) continue;
    // Time, type and identifier must all agree. An event whose request has moved to another time
    // is therefore unwanted, and the request stays pending to be scheduled anew.
    auto wanted = std::find_if(pending.begin(), pending.end(), [&](const ActionPowerRequest& request) {
      return request.date() == event.time && request.IOPMType() == event.eventType &&
             request.IOPMIdentifier() == event.scheduledBy;
    });
    if (wanted != pending.end()) {
      // Each request accounts for one event: given one request and two identical events, the first
      // takes the request and the second is returned as unwanted.
      pending.erase(wanted);
      continue;
    }
    unwanted.push_back(event);
  }
  return unwanted;
}

// Cancels the unwanted events and schedules each pending request not in the past, in one
// change of the schedule; answers the requests scheduled.
std::vector<ActionPowerRequest> changeSchedule(PowerSchedule& schedule, const std::vector<ActionPowerRequest>& requests,
                                               uid_t member, const LogLine& line, bool& logged) {
  std::vector<ActionPowerRequest> pending = requests;
  // Matching comes before past requests are dropped. In the other order, an existing event whose
  // time has just passed would find no request and be cancelled.
  const std::vector<ScheduledPowerEvent> unwanted = unwantedEvents(schedule, pending, member);
  const PlistDate now = std::chrono::system_clock::now();
  std::erase_if(pending, [&](const ActionPowerRequest& request) { return request.date() < now; });
  std::vector<ScheduledPowerEvent> additions;
  // Additions are built from the final pending list, in its order, so additions[k] and pending[k]
  // describe the same event; the loop over the outcomes relies on it.
  for (const ActionPowerRequest& request : pending)
    additions.push_back({request.date(), *request.IOPMType(), request.IOPMIdentifier(), member});
  const std::vector<PowerSchedule::Outcome> outcomes = schedule.changeScheduledPowerEvents(unwanted, additions);
  std::vector<ActionPowerRequest> scheduled;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // Outcomes are read as the cancellations followed by the additions. With 2 unwanted events and
    // 3 additions, outcome 3 belongs to additions[1] and pending[1].
    const bool cancelling = i < unwanted.size();
    const ScheduledPowerEvent& event = cancelling ? unwanted[i] : additions[i - unwanted.size()];
    if (outcomes[i].code == kPowerReturnSuccess) {
      if (!cancelling) scheduled.push_back(pending[i - unwanted.size()]);
      continue;
    }
    logPowerRefusal(line, cancelling ? "Power Manager refused to cancel scheduled event" : "Power Manager refused to scheduled event",
                    event, outcomes[i].code, outcomes[i].failure, cancelling);
    logged = true;
  }
  return scheduled;
}

}  // namespace

std::shared_ptr<InstallCommand> InstallCommand::make() { return std::make_shared<InstallCommand>(Private{}); }

void InstallCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// Unknown keys are skipped, but one malformed value throws and discards everything decoded so far.
// An absent component key leaves its list unset, which setInstallParameters tells apart from an
// empty list.
InstallParameters InstallCommand::parametersFromDictionary(const PlistDictionary& parameters, uid_t member) {
  InstallComponentDecoding rules{member};
  InstallParameters decoded;
  for (const auto& [key, value] : parameters) {
    if (key == "uninstalls") {
      decoded.uninstalls = decodeInstallComponents(value, rules);
    } else if (key == "installs") {
      decoded.installs = decodeInstallComponents(value, rules);
    } else if (key == "install_log" || key == "power_log") {
      (key == "install_log" ? decoded.installLog : decoded.powerLog) = logLineValue(key, value);
    } else if (key == "fix3") {
      decoded.values[key] = PlistValue(booleanValue(key, value));
    } else if (key == "snap_dirs") {
      decoded.snapshotDirectories = booleanValue(key, value);
    } else if (key == "power") {
      decoded.power = decodePowerRequests(value);
    } else if (key == "snap_vols") {
      decoded.snapshotVolumes = absolutePaths(key, value);
    } else if (key == "snap_age") {
      decoded.snapshotHours = hoursValue(key, value);
    }
  }
  return decoded;
}

void InstallCommand::setInstallParameters(const PlistDictionary& parameters) {
  try {
    setInstallParameters(parametersFromDictionary(parameters, Process::userID()));
  } catch (const KLException& e) {
    // Clears whatever an earlier call had set, so no old request can run. It must come before
    // refusal_ is stored, because the overload called here resets refusal_.
    setInstallParameters(InstallParameters{});
    refusal_ = e;
  }
}

void InstallCommand::setInstallParameters(InstallParameters parameters) {
  refusal_.reset();
  // Records that a list was given, even an empty one: performInstalls then still runs, while
  // probablyInstallingSomething_ stays false and the command is described as a check.
  componentsGiven_ = parameters.uninstalls.has_value() || parameters.installs.has_value();
  uninstallComponents_ = parameters.uninstalls.value_or(std::vector<InstallComponentRef>{});
  installComponents_ = parameters.installs.value_or(std::vector<InstallComponentRef>{});
  installLogLineID_ = parameters.installLog;
  probablyInstallingSomething_ = !uninstallComponents_.empty() || !installComponents_.empty();
  powerRequests_ = parameters.power;
  powerReqLogLineID_ = parameters.powerLog;
  snapshotVolumes_ = parameters.snapshotVolumes;
  snapshotHoursNumber_ = parameters.snapshotHours;
  snapshotDirectories_ = parameters.snapshotDirectories;
  auto fix = parameters.values.find("fix3");
  fix3_ = fix != parameters.values.end() && fix->second.boolValue();
  setRootCommandLogRecordClassification(probablyInstallingSomething_ ? kLogMinutia : kLogDebug);
}

std::string InstallCommand::functionalDescriptionBrief(bool) const {
  // Power requests win over components: a command that carries both is named "Power Management".
  if (powerRequests_) return "Power Management";
  return probablyInstallingSomething_ ? "Install" : "Check Installation";
}

bool InstallCommand::supportsOperation(const std::string& operation) const {
  return operation == "setInstallParameters" || Command::supportsOperation(operation);
}

void InstallCommand::stopFollowingLogRotations() {
  RotatingLogr::setLogRotationIgnored(true);
  // The shared log may be of another class; then there is no observer to stop and only the flag is
  // set.
  if (auto rotating = std::dynamic_pointer_cast<RotatingLogr>(Logr::shared())) rotating->stopObservingRotationNotifications();
}

void InstallCommand::execute() {
  // Components may restart services the log rotation goes through; the log of this
  // process no longer pauses for rotations from here on.
  stopFollowingLogRotations();
  // Thrown before the privilege check and before any step, so a refused dictionary is never
  // carried out in part. Further down, an exception that leaves one step also skips the steps
  // after it.
  if (refusal_) throw *refusal_;
  if (!isPrivileged()) throw KLException("Bug", "install requires admin privileges");
  if (componentsGiven_) performInstalls();
  // Tests whether requests were given, not how many. An empty list matches no event, so all of the
  // member's events from this scheduler would be cancelled.
  if (powerRequests_) configurePowerManager();
  if (!snapshotVolumes_.empty()) sweepSnapshots();
  if (snapshotDirectories_) sweepSnapshotMountpoints();
  if (fix3_) fixes30();
}

void InstallCommand::performInstalls() {
  // Remembered because the loop below switches identity for each component; the last line of the
  // method restores it.
  bool wasUser = Process::isRunningAsUser();
  if (installLogLineID_) Logr::setLogLine(installLogLineID_, InstallComponent::kLogLineKey);
  Process::runAsUser();
  auto each = [](const std::vector<InstallComponentRef>& components, bool removing) {
    for (const auto& component : components) {
      bool asRoot = removing ? component->privilegedRemove() : component->privilegedUpdate();
      asRoot ? Process::runAsRoot() : Process::runAsUser();
      // A std::exception from one component is logged and the loop goes on, so it neither stops
      // the remaining components nor fails the command.
      try {
        removing ? component->remove() : component->update();
      } catch (const std::exception& e) {
        LogLine line = Logr::log(kLogDebug, nullptr,
                                 std::string(removing ? "failed to remove" : "failed to install") + " component '" +
                                     component->displayName() + "'");
        Logr::log(kLogDebug, line, e);
      }
    }
  };
  // Removal comes first, so a component named in both lists is removed and then installed again.
  each(uninstallComponents_, true);
  each(installComponents_, false);
  wasUser ? Process::runAsUser() : Process::runAsRoot();
}

void InstallCommand::setPowerScheduleFactoryForTesting(PowerScheduleFactory factory) {
  std::lock_guard guard(powerFactoryLock);
  // An empty factory brings back the system's own schedule, see makePowerSchedule.
  powerFactory = std::move(factory);
}

void InstallCommand::configurePowerManager() {
  const uid_t member = Process::userID();
  const LogLine& powerLine = powerReqLogLineID_;
  bool logged = false;
  std::vector<ActionPowerRequest> scheduled;
  Process::runAsRoot();
  try {
    auto schedule = makePowerSchedule();
    scheduled = changeSchedule(*schedule, *powerRequests_, member, powerLine, logged);
  } catch (...) {
    // Without this a failing schedule would leave the process running as root after the exception
    // has left this method.
    Process::runAsUser();
    throw;
  }
  Process::runAsUser();
  for (const ActionPowerRequest& request : scheduled) {
    Logr::log(kLogMinutia, powerLine,
              "Scheduled " + request.requestDescription().value_or("") + " event at " +
                  stringWithReadableDateTime(request.date(), 3, 2));
    logged = true;
  }
  // The parent line is pinned only if something was logged beneath it, a scheduled event or a
  // refusal; a run that changes nothing leaves it alone.
  if (logged && powerLine) Logr::log(kLogMinutia, powerLine->pinned(), "Power management");
}

void InstallCommand::sweepSnapshots() {
  // The parameter is in hours and the age in seconds: 2 hours become 7200. Without the parameter
  // the default age of CaptureSnapshot applies.
  const double age = snapshotHoursNumber_ ? *snapshotHoursNumber_ * 3600.0 : CaptureSnapshot::staleSnapshotAge();
  std::vector<CaptureSnapshot::VolumeRef> volumes;
  std::set<CaptureSnapshot::VolumeRef, CaptureSnapshot::VolumeOrder> seen;
  for (const auto& path : snapshotVolumes_) {
    auto volume = WBVolumeInfo::volumeInfoForPath(path);
    // Several paths may lie on one volume; the set lets each volume in once, while the vector
    // keeps the order in which they were first met. Paths without a volume are dropped.
    if (volume && seen.insert(volume).second) volumes.push_back(volume);
  }
  auto stale = CaptureSnapshot::staleSnapshotsOnVolumes(volumes, CaptureSnapshot::kStalePrefix, age);
  // Returns before the switch to root, so there is no identity to restore here.
  if (!stale) return;
  Process::runAsRoot();
  for (const auto& snapshot : *stale) {
    // Copied now because the name serves as the sign of deletion below: once it is gone from the
    // snapshot, the log line can only take it from this copy.
    std::string name = snapshot->name().value_or("");
    // A capture is reading it: never stale, however old.
    if (snapshotMounted(snapshot->sourceVolume()->path(), name)) continue;
    snapshot->destroy();
    // A name that is still there after destroy() means the snapshot was not deleted, so no
    // deletion is logged.
    if (snapshot->name()) continue;
    LogLine line = Logr::log(kLogMinutia, nullptr,
                             "Discovered and deleted stale snapshot on volume " + snapshot->sourceVolume()->displayName());
    Logr::log(kLogDetails, line, "name", PlistValue(name));
  }
  Process::runAsUser();
}

void InstallCommand::sweepSnapshotMountpoints() {
  const uid_t member = Process::userID();
  std::vector<MountFolderOutcome> outcomes;
  auto sweep = [&](const std::vector<std::shared_ptr<WBDirectory>>& bases) {
    for (const auto& base : bases) {
      auto swept = sweepMountFolderBase(base->path(), member);
      outcomes.insert(outcomes.end(), swept.begin(), swept.end());
    }
  };
  // The user's folders are swept as the user and only root's folders as root. Outcomes are
  // collected from both passes and logged after the return to the user.
  Process::runAsUser();
  sweep(CaptureSnapshot::userMountDirectories());
  Process::runAsRoot();
  sweep(CaptureSnapshot::rootMountDirectories());
  Process::runAsUser();
  LogLine deleted, problem;
  for (const auto& outcome : outcomes) {
    // Each of the two headings is created on its first outcome and reused after that. Errors 0, 0
    // and 5 give one "deleted" line with two paths and one "problem" line with one; without
    // outcomes nothing is logged.
    LogLine& line = outcome.error == 0 ? deleted : problem;
    if (!line) {
      line = outcome.error == 0 ? Logr::log(kLogMinutia, nullptr, "Discovered and deleted stale snapshot mountpoints")
                                : Logr::log(kLogCurious, nullptr, "Problem encountered deleting stale snapshot mountpoints");
    }
    Logr::log(kLogDetails, line, "path", PlistValue(outcome.path));
  }
}

void InstallCommand::fixes30() {
  uid_t user = Process::userID();
  gid_t group = Process::groupID();
  std::string path = KLPath::userKLPreferencesPathToGroup("Recent Captures")->path();
  // The ids, the path and the library folder are all determined before the switch to root. Without
  // a library folder nothing is changed.
  auto library = userLibraryFolder(user);
  Process::runAsRoot();
  if (library) fixOwnership(*library, path, user, group);
  Process::runAsUser();
}

void InstallCommand::fixOwnership(const std::string& library, const std::string& path, uid_t user, gid_t group) {
  OwnedDescriptor folder = openBeneath(library, path);
  if (!folder.valid()) return;
  fixOwner(folder.get(), path, user, group);
  // closedir also closes the descriptor the listing was made from, so the listing gets a duplicate
  // and folder stays open for the openat calls below.
  DIR* listing = ::fdopendir(::dup(folder.get()));
  // If the listing could not be opened, the condition is null at once and the loop does not run.
  while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // O_PATH gets hold of the entry without opening its contents, so a pipe cannot block here.
    // With O_NOFOLLOW a symbolic link yields the link itself, which the type check below turns
    // away.
    OwnedDescriptor item(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!item.valid() || ::fstat(item.get(), &st) != 0) continue;
    // A link, soft or hard, may lead to any file of the system: it stays as it is.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    // The descriptor that was just checked is the one changed, so replacing the name in between
    // has no effect. Subfolders fail the regular-file check, so the pass stays at this one level.
    fixOwner(item.get(), path + "/" + name, user, group);
  }
  if (listing) ::closedir(listing);
}

}  // namespace kavrell
