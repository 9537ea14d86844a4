/*
 * Deletes temporary files whose writing process has ended. The caller's writerOf turns a file name
 * into a process id, and isRunning asks the kernel about that id. Names are gathered while the
 * folder is listed and removed only afterwards, so the listing never runs over a folder it is
 * changing.
 */
#include "platform/WriterTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "platform/FileCalls.h"

namespace kavrell {

// Signal 0 delivers nothing and only checks the id; EPERM still proves that the process exists.
bool WriterTemporaries::isRunning(pid_t process) { return ::kill(process, 0) == 0 || errno == EPERM; }

std::optional<pid_t> WriterTemporaries::processID(std::string_view text) {
  // Ten digits cannot overflow value. Refusing a leading zero also refuses 0, which kill would
  // take as the caller's own process group.
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) return std::nullopt;
  return pid_t(value);
}

std::vector<std::string> WriterTemporaries::removeGoneWriters(const std::string& folder, const WriterOf& writerOf) {
  std::vector<std::string> removed;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return removed;
  struct Closer {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  // Once made, the listing owns fd and closes it on return, so fd serves fstatat and unlinkAt
  // until then.
  std::unique_ptr<DIR, Closer> listing(::fdopendir(fd));
  if (!listing) {
    ::close(fd);
    return removed;
  }
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    const std::optional<pid_t> writer = writerOf(name);
    if (!writer || isRunning(*writer)) continue;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    leftovers.push_back(name);
  }
  FileCalls& calls = FileCalls::current();
  for (const std::string& name : leftovers) {
    if (calls.unlinkAt(fd, name.c_str(), (folder + "/" + name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace kavrell
