/*
 * Turns a standard directory number and a domain mask into a path below the user's or the local
 * root. constructPath() tries the process-wide cache, searches on a miss and stores the result;
 * the cache is used only after StartCachingLocations() has run.
 */
#include "foundation/KLStandardPath.h"

#include "platform/UserFolders.h"

#include <map>
#include <mutex>

namespace kavrell {

namespace {

std::mutex gCacheLock;
// Keyed by domain mask, then by directory. An unset outer optional means caching is off; an unset
// inner one is a remembered "no such folder".
std::optional<std::map<uint64_t, std::map<uint64_t, std::optional<std::string>>>> gCache;

std::optional<std::string> searchDomain(uint64_t directory, uint64_t domain) {
  bool user = domain == KLStandardPath::kUserDomain;
  switch (directory) {
    case KLStandardPath::kLibraryDirectory:
      return user ? userLibraryFolder() : localLibraryFolder();
    case KLStandardPath::kApplicationSupportDirectory: {
      auto library = searchDomain(KLStandardPath::kLibraryDirectory, domain);
      if (!library) return std::nullopt;
      return *library + "/Application Support";
    }
    case KLStandardPath::kApplicationDirectory:
      if (user) return std::nullopt;
      return localRootFolder() + "/opt/kavrell";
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
  // The order of this list decides, not the mask: applications with mask 3 try the user domain,
  // which has none, and then answer with the local folder.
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
  // The lock is not held during the search, so two threads may both search and store. gCache is
  // tested again because caching may have been turned on meanwhile.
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
