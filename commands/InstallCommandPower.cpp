/*
 * Builds the power step's schedule from a store over one events file, a wake alarm, a shutdown
 * scheduler and the system clock. Loading and saving take no lock themselves, so a change must
 * hold the store's lock object across both.
 */
#include "commands/InstallCommandPower.h"

#include <fcntl.h>
#include <sys/file.h>

#include "foundation/Process.h"
#include "ipc/SystemFolders.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

std::string eventsFolder() {
  std::string root = localRootFolder();
  // A root of "/" is emptied, giving "/var/lib/kavrell" instead of a doubled slash.
  if (root.empty() || root == "/") root.clear();
  return root + "/var/lib/kavrell";
}

// Held while it lives: the events folder, locked against other engines' install runs.
std::shared_ptr<void> lockEventsFolder() {
  auto folder = std::make_shared<OwnedDescriptor>(SystemFolders::openFolder(eventsFolder()));
  while (::flock(folder->get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // The untyped pointer still destroys the descriptor it was made with, and closing that releases
  // the lock.
  return folder;
}

std::string loadEvents() {
  std::string content;
  SystemFolders::readFile(eventsFolder() + "/" + kPowerEventsFileName, content);
  return content;
}

void saveEvents(const std::string& bytes) {
  OwnedDescriptor folder = SystemFolders::openFolder(eventsFolder());
  SystemFolders::writeFile(folder.get(), kPowerEventsFileName, bytes, 0644);
}

// The login manager judges the member: its connection is opened with the member's ids.
void asMember(const std::function<void()>& body) {
  // Root is taken back only if the process had it on entry, also when body throws.
  bool wasUser = Process::isRunningAsUser();
  Process::runAsUser();
  try {
    body();
  } catch (...) {
    if (!wasUser) Process::runAsRoot();
    throw;
  }
  if (!wasUser) Process::runAsRoot();
}

}  // namespace

PowerSchedule::Store systemPowerEventsStore() { return {loadEvents, saveEvents, lockEventsFolder}; }

std::unique_ptr<PowerSchedule> systemPowerSchedule() {
  return std::make_unique<PowerSchedule>(systemPowerEventsStore(), makeRtcWakeAlarm("/"),
                                         makeLogindShutdownScheduler(asMember),
                                         [] { return std::chrono::system_clock::now(); });
}

}  // namespace kavrell
