// Fuzz target: the status files of an archive and the keyed archives of statuses and
// archive references. Byte 0 picks what the rest of the input becomes:
//   0 "status.plist" of an archive package, read as the status of that archive and as
//     the UUID a reference reads;
//   1 a mirror file in the status folder, read as the status it describes (its archive
//     holds a valid status, so the two are compared);
//   2 a keyed archive of a status;
//   3 a keyed archive of an archive reference, whose answers are then asked for.
// Nothing is saved. Bad input must raise a KLException, never crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/KLException.h"
#include "platform/PropertyList.h"
#include "platform/testing/FuzzSupport.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryReference.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {
namespace {

using testing::FuzzScratchFolder;

constexpr const char* kMirrorUUID = "0F6B1C2E-3D4A-4B5C-8D9E-A0B1C2D3E4F5";

struct Places {
  std::string archive;  // a package folder
  std::string other;    // a package with a valid status, named by the mirror
  std::string mirrors;
};

const Places& places() {
  static const Places made = [] {
    Places p{FuzzScratchFolder::shared().at("Fuzzed.varnia"), FuzzScratchFolder::shared().at("Other.varnia"),
             FuzzScratchFolder::shared().at("Status")};
    std::filesystem::create_directories(p.archive);
    std::filesystem::create_directories(p.other);
    std::filesystem::create_directories(p.mirrors);
    PlistData status = dataFromPropertyList(PlistDictionary{{"repositoryUUID", kMirrorUUID}, {"displayName", "Other"}},
                                            PropertyListFormat::XML);
    FuzzScratchFolder::writeFile(p.other + "/status.plist", status.data(), status.size());
    return p;
  }();
  return made;
}

void askStatus(RepositoryStatus& status) {
  status.displayName();
  status.repositoryUUID();
  status.needsRepair();
  status.lastCaptureDate();
  status.meanCaptureInterval();
  status.eventState();
  status.mirrorStatusPath();
}

void askReference(RepositoryReference& reference) {
  reference.url();
  reference.path();
  reference.name();
  reference.displayName();
  reference.valid();
  reference.volumeName();
  reference.volumeUUID();
  reference.repositoryUUID();
  reference.description();
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const Places& p = places();
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  RepositoryStatus::setStatusGroupFolderForTesting(p.mirrors);
  try {
    switch (data[0] % 4) {
      case 0: {
        FuzzScratchFolder::writeFile(p.archive + "/status.plist", body, length);
        auto status = RepositoryStatus::statusForRepository(*RepositoryPackage::makeWithRepositoryPath(p.archive));
        askStatus(*status);
        RepositoryStatus::storedUUIDForRepositoryURL(p.archive);
        break;
      }
      case 1: {
        const std::string mirror = p.mirrors + "/" + kMirrorUUID + ".plist";
        FuzzScratchFolder::writeFile(mirror, body, length);
        if (auto status = RepositoryStatus::statusFromMirrorPath(mirror)) askStatus(*status);
        break;
      }
      case 2: {
        RepositoryStatus::registerForKeyedCoding();
        askStatus(*RepositoryStatus::unarchived(PlistData(body, body + length)));
        break;
      }
      default: {
        askReference(*RepositoryReference::unarchived(PlistData(body, body + length)));
        break;
      }
    }
  } catch (const KLException&) {
  }
  RepositoryStatus::setStatusGroupFolderForTesting(std::nullopt);
  return 0;
}
