/*
 * Keeps each document window's view state in a file of its own, named after the document's kind
 * and identifier, inside one folder shared by the process. Saving creates the folder, replaces the
 * file in one step and arranges for old files to be cleared away when the application terminates.
 * Loading reads the same path, which is worked out once per window and then kept. The folder is
 * settled on first use unless setViewStatesFolder names one before that.
 */
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/KLPath.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

// Guards the slot below; viewStatesFolder and setViewStatesFolder both hold it while they read or
// write the path.
std::mutex folderMutex;
std::string& folderSlot() {
  static std::string folder;
  return folder;
}

// Makes a text usable as part of one file name. The percent sign is escaped too, so different
// texts stay different: "a/b" becomes "a%2Fb", while a literal "a%2Fb" becomes "a%252Fb".
std::string escapedNamePart(const std::string& part) {
  std::string escaped;
  for (char c : part) {
    if (c == '/')
      escaped += "%2F";
    else if (c == '%')
      escaped += "%25";
    else if (c == '\0')
      escaped += "%00";
    else
      escaped += c;
  }
  return escaped;
}

// Temporary file, fsync, rename: a reader sees the old state or the new one.
bool writeAtomically(const std::string& path, const PlistData& data) {
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one file system. Its random ending also gives it an extension other than ".data", so
  // pruning passes it over.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  size_t written = 0;
  while (written < data.size()) {
    // A write may take only part of the data or be interrupted by a signal; the loop goes on from
    // the bytes already written.
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  bool ok = written == data.size() && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even after a failed
  // write, and its own error counts as well.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Registered with the first state saved, and once per process, however many windows save theirs.
void registerPruningOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    NotificationCenter::defaultCenter().addObserver(kApplicationWillTerminateNotification, {}, [](const Notification&) {
      WBPersistentViewDocumentWindow::pruneViewStates(WBPersistentViewDocumentWindow::viewStatesFolder(),
                                                      std::chrono::system_clock::now());
    });
  });
}

}  // namespace

WBPersistentViewDocumentWindow::WBPersistentViewDocumentWindow() : WBPersistentViewWindow(nullptr, {}) {}

const KeyPathRegistry& WBPersistentViewDocumentWindow::documentWindowKeyPathRegistry() {
  static const KeyPathRegistry registry(kClassName, &windowKeyPathRegistry());
  return registry;
}

std::string WBPersistentViewDocumentWindow::documentKind() const { return restorableClassName(*this); }

std::string WBPersistentViewDocumentWindow::documentIdentifier() const {
  // The address tells apart windows that are alive at the same time; it means nothing beyond the
  // life of this object.
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(this));
  return text;
}

std::string WBPersistentViewDocumentWindow::persistentViewStateKey() const {
  return escapedNamePart(documentKind()) + "-" + escapedNamePart(documentIdentifier()) + ".data";
}

std::string WBPersistentViewDocumentWindow::viewStateURL() const {
  // Once computed, the path stays the same for this window, even if the folder or the identifier
  // changes later.
  if (stateURL_.empty()) stateURL_ = (std::filesystem::path(viewStatesFolder()) / persistentViewStateKey()).string();
  return stateURL_;
}

void WBPersistentViewDocumentWindow::preserveViewState(const PlistData& data) {
  std::error_code ec;
  // An error here is not examined: without the folder no temporary file can be made, and the write
  // gives up.
  std::filesystem::create_directories(viewStatesFolder(), ec);
  writeAtomically(viewStateURL(), data);  // a state that cannot be kept is not worth a failure
  registerPruningOnce();
}

std::optional<PlistData> WBPersistentViewDocumentWindow::preservedViewState() const {
  std::ifstream in(viewStateURL(), std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives empty data, not none; none means that the file could not be opened or
  // read.
  PlistData data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::string WBPersistentViewDocumentWindow::viewStatesFolder() {
  std::lock_guard lock(folderMutex);
  if (folderSlot().empty()) folderSlot() = KLPath::userKLPreferencesPathToGroup("ViewStates")->path();
  return folderSlot();
}

void WBPersistentViewDocumentWindow::setViewStatesFolder(const std::string& folder) {
  std::lock_guard lock(folderMutex);
  // Made absolute at once, so a later change of the working directory does not move the folder.
  folderSlot() = std::filesystem::absolute(folder).lexically_normal().string();
}

// Looks at the folder's direct entries only. A folder that cannot be opened ends the loop before
// it starts, and an error while advancing stops it.
void WBPersistentViewDocumentWindow::pruneViewStates(const std::string& folder,
                                                     std::chrono::system_clock::time_point now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != ".data") continue;
    struct stat info;
    // lstat judges a symbolic link by its own age, and remove_all deletes the link, not what it
    // points to.
    if (::lstat(path.c_str(), &info) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // Only entries strictly older than the lifetime go; a time in the future gives a negative age
    // and is kept. The separate error code lets the loop continue after a failed removal.
    if (now - modified > kViewStateLifetime) {
      std::error_code removeError;
      std::filesystem::remove_all(path, removeError);
    }
  }
}

}  // namespace kavrell
