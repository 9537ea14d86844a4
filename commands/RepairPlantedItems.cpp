#include "commands/RepairPlantedItems.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "repository/io/CorrectedFileContent.h"

namespace kavrell {

namespace {

constexpr const char* kLayerIndexName = "layer.index";

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names in the open folder whose entry is neither a regular file nor a folder, or is
// a file with other hard links (a write would reach them).
std::vector<std::string> namesOfOddEntries(int folder) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(folder));
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool linkedFile = S_ISREG(info.st_mode) && info.st_nlink > 1;
    if (linkedFile || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

RepairPlantedItems::RepairPlantedItems(std::string folder, std::string dataFileName, bool companionsReplaced)
    : folder_(std::move(folder)), dataFileName_(std::move(dataFileName)), companionsReplaced_(companionsReplaced) {}

bool RepairPlantedItems::isCompanion(const std::string& name) const {
  return name != dataFileName_ && CorrectedFileContent::nameCouldBeCompanionTo(name, dataFileName_);
}

void RepairPlantedItems::refuseWithTheWayThatWorks(const std::string& name, const std::string& path) const {
  // An in-place repair reads these: it cannot make them again from what it reads.
  if (name == kLayerIndexName) {
    throw KLException(KLException::IO,
                      "not a regular file; reindex the archive, or repair with --recover into a new archive: " + path)
        .setStrPath(path);
  }
  if (isCompanion(name)) {
    throw KLException(KLException::IO,
                      "not a regular file; repair with -o regenerate (the default: the codes are written again "
                      "from the data) or with --recover into a new archive: " + path)
        .setStrPath(path);
  }
}

bool RepairPlantedItems::isRemade(const std::string& name) const {
  if (name.empty() || name[0] == '.') return false;
  // Not the layer index, the page checksums or the code files: an in-place repair reads
  // them (a recovery or a reindex rebuilds the layer index).
  return (endsWith(name, ".index") && name != kLayerIndexName) || name == "settings.plist";
}

void RepairPlantedItems::remove() const {
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;  // the open of the archive says what is wrong with its folder
  const std::vector<std::string> names = namesOfOddEntries(folder);
  try {
    for (const auto& name : names) {
      const std::string path = WBNewCPath(folder_, name);
      if (!isRemade(name) && !(companionsReplaced_ && isCompanion(name))) {
        refuseWithTheWayThatWorks(name, path);
        continue;
      }
      if (FileCalls::current().unlinkAt(folder, name.c_str(), path.c_str()) != 0)
        throw KLException::ioErrnoWithReason("cannot delete item").setAPI("unlink").setStrPath(path);
      Logr::log(kLogCaution, Logr::log(kLogCaution, "Replacing an entry that is not a regular file"), "Path",
                PlistValue(path));
    }
  } catch (...) {
    ::close(folder);
    throw;
  }
  ::close(folder);
}

}  // namespace kavrell
