#include "foundation/KLStandardPath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kavrell {

namespace {

std::mutex gCacheLock;
std::optional<std::map<uint64_t, std::map<uint64_t, std::optional<std::string>>>> gCache;

std::optional<std::string> absoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> homeFolder() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[16384];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// When the user database has no home folder: a set-user-id program installed in
// ".../Library/Application Support/Kavrell" names its library (found from
// /proc/self/exe, never from the arguments).
std::optional<std::string> libraryOfInstalledProgram() {
  static const std::optional<std::string> library = []() -> std::optional<std::string> {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::nullopt;
    std::string program(buffer, size_t(length));
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !(info.st_mode & S_ISUID)) return std::nullopt;
    std::string folder = dirName(program);
    std::string support = dirName(folder);
    if (baseName(folder) != "Kavrell" || baseName(support) != "Application Support") return std::nullopt;
    std::string libraryPath = dirName(support);
    if (libraryPath == "/") return std::nullopt;
    return libraryPath;
  }();
  return library;
}

std::optional<std::string> userLibrary() {
  if (auto data = absoluteEnvironment("XDG_DATA_HOME")) return *data + "/kavrell/Library";
  if (auto home = homeFolder()) return *home + "/.local/share/kavrell/Library";
  return libraryOfInstalledProgram();
}

std::string localRoot() { return absoluteEnvironment("KAVRELL_LOCAL_ROOT").value_or(std::string()); }

std::optional<std::string> searchDomain(uint64_t directory, uint64_t domain) {
  bool user = domain == KLStandardPath::kUserDomain;
  switch (directory) {
    case KLStandardPath::kLibraryDirectory:
      return user ? userLibrary() : localRoot() + "/var/lib/kavrell/Library";
    case KLStandardPath::kApplicationSupportDirectory: {
      auto library = searchDomain(KLStandardPath::kLibraryDirectory, domain);
      if (!library) return std::nullopt;
      return *library + "/Application Support";
    }
    case KLStandardPath::kApplicationDirectory:
      if (user) return std::nullopt;
      return localRoot() + "/opt/kavrell";
    default:
      return std::nullopt;
  }
}

}  // namespace

KLStandardPath::KLStandardPath(uint64_t standardDirectory, uint64_t domainMask,
                               std::optional<PlistDictionary> createAttributes)
    : KLPath(std::move(createAttributes)), standardDirectory_(standardDirectory), domainMask_(domainMask) {}

void KLStandardPath::StartCachingLocations() {
  std::lock_guard<std::mutex> lock(gCacheLock);
  if (!gCache) gCache.emplace();
}

std::optional<std::string> KLStandardPath::searchPath(uint64_t standardDirectory, uint64_t domainMask) {
  for (uint64_t domain : {uint64_t(kUserDomain), uint64_t(kLocalDomain)}) {
    if (!(domainMask & domain)) continue;
    if (auto found = searchDomain(standardDirectory, domain)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> KLStandardPath::constructPath() const {
  {
    std::lock_guard<std::mutex> lock(gCacheLock);
    if (gCache) {
      auto& byDomain = (*gCache)[domainMask_];
      auto hit = byDomain.find(standardDirectory_);
      if (hit != byDomain.end()) return hit->second;
    }
  }
  std::optional<std::string> answer = searchPath(standardDirectory_, domainMask_);
  std::lock_guard<std::mutex> lock(gCacheLock);
  if (gCache) (*gCache)[domainMask_][standardDirectory_] = answer;
  return answer;
}

void KLStandardPath::create() { createFolder(true, true); }

PlistDictionary KLStandardPath::archive() const {
  PlistDictionary archive;
  archiveBase(archive);
  archive["wellknown"] = standardDirectory_;
  archive["domains"] = domainMask_;
  return archive;
}

}  // namespace kavrell
