// Fuzz target: a cross-reference file (".klxref"). The input is the whole file. A damaged
// file must raise "Data" (or "IO"), nothing else. A file that reads is inverted (when
// its sets are of a size a real archive has) and saved again, and the copy must read
// back with the same descriptions and references.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands/IndexStringPair.h"
#include "commands/RepositoryXRef.h"
#include "foundation/KLException.h"
#include "platform/testing/FuzzSupport.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

// Inverting touches every member of every set: members beyond this are left out, as a
// few bytes can name every package number there is.
constexpr uint64_t kMostMembers = 1 << 16;

uint64_t memberCount(const RepositoryXRef& table) {
  uint64_t members = 0;
  table.toRefs().enumerateEntries([&](uint32_t, const std::shared_ptr<PackageNumberSet>& set) {
    if (set) members += set->packageCount();
  });
  for (const auto& set : table.layerRefs()) members += set ? set->packageCount() : 0;
  for (const auto& [type, set] : table.simpleDescriptions()) members += set ? set->packageCount() : 0;
  return members;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void checkSameTable(const RepositoryXRef& a, const RepositoryXRef& b) {
  if (a.customDescriptionCount() != b.customDescriptionCount()) fail("custom descriptions lost on the way back");
  if (a.simpleDescriptions().size() != b.simpleDescriptions().size()) fail("simple descriptions lost on the way back");
  if (a.toRefs().count() != b.toRefs().count()) fail("references lost on the way back");
  a.toRefs().enumerateEntries([&](uint32_t package, const std::shared_ptr<PackageNumberSet>& set) {
    auto other = b.referencesFromPackage(package);
    if (!set || !other || set->allPackages() != other->allPackages()) fail("references changed on the way back");
    auto custom = a.customDescriptionOfPackage(package);
    if (custom && a.descriptionOfPackage(package) != b.descriptionOfPackage(package)) {
      fail("a description changed on the way back");
    }
  });
  if (a.layerRefs().size() != b.layerRefs().size()) fail("layer sets lost on the way back");
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  static const std::string path = testing::FuzzScratchFolder::shared().at("input.klxref");
  static const std::string again = testing::FuzzScratchFolder::shared().at("again.klxref");
  testing::FuzzScratchFolder::writeFile(path, data, size);
  try {
    auto table = RepositoryXRef::tableFromFile(path);
    if (memberCount(*table) > kMostMembers) return 0;
    table->xref();
    for (const auto& [type, set] : table->simpleDescriptions()) {
      if (set && set->hasPackages()) table->descriptionOfPackage(set->firstPackageNumber());
    }
    table->saveToFile(again);
    auto back = RepositoryXRef::xrefFromFile(again);
    checkSameTable(*table, *back);
  } catch (const KLException& e) {
    if (e.name() != KLException::Data && e.name() != KLException::IO) {
      std::fprintf(stderr, "a damaged cross-reference file raised %s: %s\n", e.name().c_str(), e.what());
      std::abort();
    }
  }
  return 0;
}
