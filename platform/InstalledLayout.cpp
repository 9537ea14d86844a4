/*
 * Builds the paths of programs, manual pages and help pages from two folders, the program's own
 * and the install prefix, and looks for them on disk. The constructors strip trailing slashes, on
 * which the joining of paths relies. installedPath() only computes a place; find() tests the own
 * folder and then that place, and path() and folderOf() build on find(). Nothing is cached apart
 * from the two folders, so each lookup sees the disk as it is then.
 */
#include "platform/InstalledLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#ifndef KAVRELL_INSTALL_PREFIX
// Used only when the build defines no prefix.
#define KAVRELL_INSTALL_PREFIX "/usr/local"
#endif

namespace kavrell {

namespace {

// Stops at one character, so "/" and "//" both give "/" and not an empty path.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The root is treated as empty to avoid a double slash: "/" and "bin" give "/bin", "/opt/k" and
// "bin" give "/opt/k/bin".
std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder == "/" ? std::string() : folder;
  path += '/';
  path += name;
  return path;
}

// stat follows links, so a link to a regular file counts; a folder, a dangling link or an
// unreadable path does not.
bool isRegularFile(const std::string& path) {
  struct stat item {};
  return ::stat(path.c_str(), &item) == 0 && S_ISREG(item.st_mode);
}

// A name taken as one item of a folder: never a path that could climb out of it.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// realpath resolves links, so a program started through a link gets the folder of the real file.
// When it fails, the answer is "/".
std::string runningProgramFolder() {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (!resolved) return "/";
  std::string program(resolved);
  std::free(resolved);
  const size_t slash = program.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : program.substr(0, slash);
}

}  // namespace

InstalledLayout::InstalledLayout(std::string ownFolder, std::string prefix)
    : ownFolder_(withoutTrailingSlash(std::move(ownFolder))), prefix_(withoutTrailingSlash(std::move(prefix))) {}

InstalledLayout::InstalledLayout(std::string ownFolder) : InstalledLayout(std::move(ownFolder), configuredPrefix()) {}

const InstalledLayout& InstalledLayout::current() {
  // Built on first use and kept for the life of the process; the language makes this
  // initialization safe across threads.
  static const InstalledLayout layout(runningProgramFolder(), configuredPrefix());
  return layout;
}

std::string InstalledLayout::configuredPrefix() { return withoutTrailingSlash(KAVRELL_INSTALL_PREFIX); }

std::string InstalledLayout::programsFolder() const { return joined(prefix_, "bin"); }
std::string InstalledLayout::privilegedProgramsFolder() const { return joined(prefix_, "sbin"); }
std::string InstalledLayout::helpFolder() const { return joined(prefix_, "share/kavrell/help"); }
std::string InstalledLayout::manualPagesFolder() const { return joined(prefix_, "share/man/man1"); }

std::string InstalledLayout::installedPath(std::string_view name) const {
  if (name == "kavrell-setup" || name == "kavrell-hoist") return joined(privilegedProgramsFolder(), name);
  // The size test leaves the bare name ".1" out of the manual pages, so it goes to bin.
  if (name.size() > 2 && name.substr(name.size() - 2) == ".1") return joined(manualPagesFolder(), name);
  return joined(programsFolder(), name);
}

std::optional<std::string> InstalledLayout::find(std::string_view name) const {
  if (!isPlainName(name)) return std::nullopt;
  for (const std::string& candidate : {joined(ownFolder_, name), installedPath(name)}) {
    if (isRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string InstalledLayout::path(std::string_view name) const {
  if (auto found = find(name)) return *found;
  return joined(ownFolder_, name);
}

std::string InstalledLayout::folderOf(std::string_view name) const {
  // path() joins with a slash in every case, so rfind below always finds one.
  const std::string found = path(name);
  const size_t slash = found.rfind('/');
  return slash == 0 ? "/" : found.substr(0, slash);
}

std::optional<std::string> InstalledLayout::findHelpPage(std::string_view page) const {
  if (!isPlainName(page)) return std::nullopt;
  for (const std::string& candidate : {joined(joined(ownFolder_, "help"), page), joined(helpFolder(), page)}) {
    if (isRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kavrell
