// Fuzz target: the index files of an archive package. A small archive is made once per
// process (a few data records, one of them twice); for each input every file of it is
// put back as it was, then byte 0 picks the file the rest of the input replaces:
//   0 "package.index", 1 "fill.index", 2 "hash.index", 3 "filename.index",
//   4 "displayname.index", 5 "sequence.index".
// The archive is then opened for reading, its records are read through the package
// index and its data hash and names are looked up. Bad input must raise a KLException,
// never crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/testing/FuzzSupport.h"
#include "repository/package/DataHash.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RollingChecksum.h"

namespace kavrell {
namespace {

using testing::FuzzScratchFolder;
namespace fs = std::filesystem;

// Every controller opened read-only; the free-space map builds both of its trees.
constexpr uint64_t kReadEverything =
    PreparationMode::kRead | PreparationMode::kPackageIndexField.place(2) |
    PreparationMode::kPackageNamesField.place(2) | PreparationMode::kDataHashField.place(2) |
    PreparationMode::kFillMapField.place(2 | 0x08 | 0x10) | PreparationMode::kPackageStoreField.place(2);

constexpr int kMostRecords = 64;

struct Fixture {
  std::string path;
  std::map<std::string, std::string> files;
  std::vector<uint64_t> checksums;
};

std::vector<uint8_t> block(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) byte = uint8_t((state = state * 1103515245u + 12345u) >> 16);
  return bytes;
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    const std::string parent = FuzzScratchFolder::shared().at("index-files");
    fs::create_directories(parent);
    auto package = RepositoryPackage::makeCreatingRepository("archive", parent);
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    f.path = parent + "/archive";
    package = RepositoryPackage::makeWithRepositoryPath(f.path);
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    for (auto blockData : {block(4096, 1), block(9000, 2), std::vector<uint8_t>(8192, 0), block(4096, 1)}) {
      package->writeData(blockData.data(), blockData.size());
      f.checksums.push_back(RollingChecksum().calculate(blockData.data(), blockData.size()));
    }
    package->finish();
    package->close();
    for (const auto& entry : fs::directory_iterator(f.path))
      if (entry.is_regular_file()) f.files[entry.path().filename().string()] = contentOf(entry.path());
    return f;
  }();
  return made;
}

void restoreFixture(const Fixture& f) {
  for (const auto& entry : fs::directory_iterator(f.path)) {
    if (!f.files.count(entry.path().filename().string())) fs::remove_all(entry.path());
  }
  for (const auto& [name, content] : f.files) {
    FuzzScratchFolder::writeFile(f.path + "/" + name, reinterpret_cast<const uint8_t*>(content.data()),
                                 content.size());
  }
}

void readArchive(RepositoryPackage& package, const Fixture& f) {
  auto index = package.packageIndex();
  index->countPackages();
  index->highestPackageNumber();
  auto source = package.packageStore()->packageSource();
  PackageIndexEnumerator walk(index);
  for (int i = 0; i < kMostRecords && walk.next(); ++i) {
    if (walk.isAssigned()) source->package(walk.number());
  }
  auto hash = package.dataHash();
  for (uint64_t checksum : f.checksums) {
    uint32_t cursor = 0;
    for (int i = 0; i < kMostRecords; ++i) {
      auto entry = hash->findFileEntryMatching(checksum, cursor);
      if (entry.package == 0) break;
    }
  }
  for (uint32_t number = 1; number < 8; ++number) {
    if (auto names = package.packageNames()) names->nameOfPackage(number);
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  static const char* const files[] = {
      RepositoryPackage::kPackageIndexFileName, RepositoryPackage::kFillMapFileName,
      RepositoryPackage::kDataHashFileName,     RepositoryPackage::kFileNamesFileName,
      RepositoryPackage::kDisplayNamesFileName, RepositoryPackage::kSequenceFileName};
  const Fixture& f = fixture();
  restoreFixture(f);
  FuzzScratchFolder::writeFile(f.path + "/" + files[data[0] % 6], data + 1, size - 1);
  auto package = RepositoryPackage::makeWithRepositoryPath(f.path);
  try {
    package->prepareWithMode(kReadEverything);
    readArchive(*package, f);
    package->finish();
    package->close();
  } catch (const KLException&) {
    try {
      package->setAbandon(true);
      package->close();
    } catch (const KLException&) {
    }
  }
  return 0;
}
