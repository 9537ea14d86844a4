// Where the user's and the machine's libraries of this system lie, worked out by one rule
// for every module (standard folders, preferences):
//   user library   $XDG_DATA_HOME/kavrell/Library, else <home>/.local/share/kavrell/Library
//                  with the home folder from the user database;
//   local library  <local root>/var/lib/kavrell/Library, the local root being "/" unless
//                  KAVRELL_LOCAL_ROOT names an absolute folder that stands in for it.
// The environment is trusted only by a process that acts for itself: one whose real and
// effective user and group are the same, that was not started in secure-execution mode
// (set-user-id or set-group-id programs, raised capabilities) and that is asked for the
// folders of its own effective user. Any other process (a privileged helper working for
// another user among them) takes the user database and "/" and ignores the variables.
//
// Folders are made and their owner and mode changed without following symbolic links
// that another user could have placed: see openFolder and makeFolder. All functions are
// reentrant.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kavrell {

struct ProcessCredentials {
  uid_t realUser = 0;
  uid_t effectiveUser = 0;
  gid_t realGroup = 0;
  gid_t effectiveGroup = 0;
  bool secureExecution = false;  // the kernel's AT_SECURE

  static ProcessCredentials current();
};

// Whether a process with these credentials, working out the folders of forUser, may take
// locations from its environment.
bool environmentIsTrusted(const ProcessCredentials& process, uid_t forUser);

// The user's data folder: $XDG_DATA_HOME under a trusted environment, else
// <home>/.local/share; none without either.
std::optional<std::string> userDataFolder(std::optional<uid_t> forUser = std::nullopt);
// The user library of forUser (the effective user unless told). Without a trusted
// environment and a home folder in the user database, a set-user-id program of the
// effective user installed in ".../Library/Application Support/Kavrell" names that
// library (found from /proc/self/exe, never from the arguments); else there is none.
std::optional<std::string> userLibraryFolder(std::optional<uid_t> forUser = std::nullopt);
// The folder standing in for "/" (empty for "/" itself).
std::string localRootFolder();
// Reads the local root once, now, and answers it from then on whatever the process's ids
// become. For a root process about to act for a user (an engine root started): its
// environment is root's now and would no longer be trusted afterwards. Call it before
// any thread starts.
void keepLocalRootOfThisProcess();
std::string localLibraryFolder();

// Opens the existing folder at an absolute path (O_DIRECTORY, read-only), walking it one
// name at a time. A symbolic link on the way is followed only when root or the effective
// user owns it; one of another owner fails with ELOOP. Answers -1 with errno on failure.
int openFolder(const std::string& path);

// Makes the folder name inside the open folder parent with mode, then (when owner or
// group is not -1) gives it that owner and group, and (when applyMode) sets mode exactly,
// through a descriptor opened without following links. Answers 0 or an errno; EEXIST
// when something is there already. A folder made here but not finished is removed again.
int makeFolder(int parent, const std::string& name, mode_t mode, bool applyMode = false, uid_t owner = uid_t(-1),
               gid_t group = gid_t(-1));

// Opens the folder at an absolute path as openFolder does, making each missing folder on
// the way (with mode, as makeFolder). Answers -1 with errno on failure.
int openFolderMakingMissing(const std::string& path, mode_t mode);

}  // namespace kavrell
