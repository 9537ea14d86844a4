// InstalledLayout: where this system's programs and files lie. An installation puts the
// programs in <prefix>/bin, the privileged ones (kavrell-setup, kavrell-hoist) in
// <prefix>/sbin, the help pages in <prefix>/share/kavrell/help and the manual page
// kavrell.1 in <prefix>/share/man/man1. A program looks for its peers and resources in
// its own folder first (a build tree's programs/ folder holds them all), then in their
// installed place.
//
// The prefix of the current layout is the one the build was configured with; its own
// folder is that of /proc/self/exe (never from the arguments or the environment), so a
// privileged program may rely on what it finds. Values are immutable: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrell {

class InstalledLayout {
 public:
  // ownFolder and prefix are absolute paths without a trailing slash ("/" stays "/").
  InstalledLayout(std::string ownFolder, std::string prefix);
  // A layout whose own folder is ownFolder, with the prefix this build installs to.
  explicit InstalledLayout(std::string ownFolder);

  // This process's layout: the folder of the running program, the configured prefix.
  static const InstalledLayout& current();
  // The prefix the build was configured with (CMAKE_INSTALL_PREFIX).
  static std::string configuredPrefix();

  const std::string& ownFolder() const { return ownFolder_; }
  const std::string& prefix() const { return prefix_; }

  std::string programsFolder() const;            // <prefix>/bin
  std::string privilegedProgramsFolder() const;  // <prefix>/sbin
  std::string helpFolder() const;                // <prefix>/share/kavrell/help
  std::string manualPagesFolder() const;         // <prefix>/share/man/man1

  // Where an installation puts the program or resource named: sbin for kavrell-setup and
  // kavrell-hoist, man1 for manual pages ("*.1"), bin for every other name.
  std::string installedPath(std::string_view name) const;
  // The existing regular file of that name in the own folder, else at its installed
  // place; none when neither holds one.
  std::optional<std::string> find(std::string_view name) const;
  // find's answer, or when nothing exists yet the name in the own folder (the place a
  // build puts it), so that a failure names where it was expected.
  std::string path(std::string_view name) const;
  // The folder part of path(name).
  std::string folderOf(std::string_view name) const;

  // A help page: in the own folder's "help" folder first, then in helpFolder().
  std::optional<std::string> findHelpPage(std::string_view page) const;

 private:
  std::string ownFolder_;
  std::string prefix_;
};

}  // namespace kavrell
