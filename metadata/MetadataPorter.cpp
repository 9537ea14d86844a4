/*
 * Answers questions about an item by calling the reply before the query returns. The shown name
 * and the kind are always none; the flags come from one lstat and the last component of the path.
 * The service lives only as long as the block it is passed to, so the block must not keep a
 * reference to it.
 */
#include "metadata/MetadataPorter.h"

#include <sys/stat.h>

namespace kavrell {

namespace {

std::string lastComponent(const std::string& path) {
  // Trailing slashes are skipped: for "/tmp/.x/" end is 6 and start is 4, so two characters from 5
  // give ".x".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

void MetadataService::queryDisplayNameForPath(const std::string& path,
                                              const std::function<void(const std::optional<std::string>&)>& reply) {
  (void)path;
  reply(std::nullopt);
}

void MetadataService::queryLSFlagsForPath(const std::string& path, const std::function<void(uint32_t)>& reply) {
  struct stat st;
  // lstat, not stat, so that a link is described itself and a dangling one still gets flags.
  if (lstat(path.c_str(), &st) != 0) {
    reply(0);
    return;
  }
  uint32_t flags = 0;
  if (S_ISDIR(st.st_mode)) {
    flags = kItemInfoIsContainer;
  } else if (S_ISLNK(st.st_mode)) {
    flags = kItemInfoIsPlainFile | kItemInfoIsSymlink;
  } else if (S_ISREG(st.st_mode)) {
    flags = kItemInfoIsPlainFile;
  }
  // Desktops hide names that begin with "." (the root "/" has no name and is shown).
  const std::string name = lastComponent(path);
  if (!name.empty() && name[0] == '.') flags |= kItemInfoIsInvisible;
  reply(flags);
}

void MetadataService::queryKindForPath(const std::string& path,
                                       const std::function<void(const std::optional<std::string>&)>& reply) {
  (void)path;
  reply(std::nullopt);
}

void MetadataPorter::performMetadataTasks(const std::function<void(MetadataService&)>& block) {
  MetadataService service;
  block(service);
}

}  // namespace kavrell
