// KLStandardPath: a folder found by the standard-directory search, answered with the
// Linux roots of this system:
//   library (5)             user: $XDG_DATA_HOME/kavrell/Library (XDG_DATA_HOME must be
//                           absolute, else ~/.local/share, the home folder from the user
//                           database); local: <local root>/var/lib/kavrell/Library
//                           (platform/UserFolders.h has the rule, and when the
//                           environment is ignored)
//   application support (14) the "Application Support" folder of the library
//   applications (1)        local: <local root>/opt/kavrell; user: none
// The local root is "/" unless the environment variable KAVRELL_LOCAL_ROOT names an
// absolute folder that stands in for it (tests point it at a temporary folder).
// With several domains the first that answers wins, user before local.
//
// The environment is read each time a path is worked out, until StartCachingLocations
// turns on the process-wide location cache (locked; any thread).
#pragma once

#include <cstdint>

#include "foundation/KLPath.h"

namespace kavrell {

class KLStandardPath : public KLPath {
 public:
  enum Directory : uint64_t { kApplicationDirectory = 1, kLibraryDirectory = 5, kApplicationSupportDirectory = 14 };
  enum Domain : uint64_t { kUserDomain = 1, kLocalDomain = 2 };

  explicit KLStandardPath(uint64_t standardDirectory, uint64_t domainMask = kUserDomain,
                          std::optional<PlistDictionary> createAttributes = std::nullopt);
  uint64_t standardDirectory() const { return standardDirectory_; }
  uint64_t domainMask() const { return domainMask_; }

  static void StartCachingLocations();
  // The search itself: the first answer for the directory in the domains, or none.
  static std::optional<std::string> searchPath(uint64_t standardDirectory, uint64_t domainMask);

  // Unlike the platform's standard folders, these roots need not exist yet (a fresh
  // $XDG_DATA_HOME/kavrell): their enclosing folders are made as needed.
  void create() override;
  std::string className() const override { return "KLStandardPath"; }
  PlistDictionary archive() const override;

 protected:
  std::optional<std::string> constructPath() const override;

 private:
  uint64_t standardDirectory_;
  uint64_t domainMask_;
};

}  // namespace kavrell
