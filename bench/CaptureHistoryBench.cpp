// The monitor's capture history: finding which of ten recent archives hold 100 items,
// against one decoding of those ten archives' outlines (20,000 identifiers each here: the keyed archiver is slow to write larger ones), the
// work the history does once per changed history file. Printed as a ratio beside its
// goal: the search costs at most 4 decodings.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "catalog/layer/ClientIdentifier.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "foundation/WBBookmarkPath.h"
#include "monitor/model/CaptureHistory.h"
#include "monitor/model/OutlineIndex.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

constexpr int kArchives = 10;
constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 499;  // with its folder: 20,000 identifiers per outline (the keyed archiver writes large outlines slowly)
constexpr int kItems = 100;

// Ten archive packages with the same outline of a tree under the bench folder, and their
// history files; removed at exit.
class HistoryFixture {
 public:
  HistoryFixture() {
    char pattern[] = "/tmp/capture-history-bench.XXXXXX";
    folder_ = ::mkdtemp(pattern);
    fs::create_directories(history());
    fs::create_directories(folder_ + "/tree");
    const auto owner = ClientIdentifier::make("bench", 7);
    const auto top = fullyQualifiedIdentifierWithPath(folder_ + "/tree", owner);
    std::vector<FullyQualifiedIdentifierRef> outline;
    outline.reserve(size_t(kFolders) * (kFilesPerFolder + 1));
    for (int d = 0; d < kFolders; ++d) {
      auto dir = top->fullyQualifiedIdentifierByAppendingIdentifier("d" + std::to_string(d));
      outline.push_back(dir);
      for (int f = 0; f < kFilesPerFolder; ++f)
        outline.push_back(dir->fullyQualifiedIdentifierByAppendingIdentifier("f" + std::to_string(f)));
    }
    const PlistData data = OutlineIndex::encode(outline);
    for (int a = 0; a < kArchives; ++a) {
      const std::string package = archive(a);
      fs::create_directories(package);
      std::ofstream(package + "/outline.index", std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                                          std::streamsize(data.size()));
      const PlistData bookmark = bookmarkdata::make(package, WBBookmarkPath::externalFileProperties(), 1024);
      std::ofstream(history() + "/a" + std::to_string(a) + ".alias", std::ios::binary)
          .write(reinterpret_cast<const char*>(bookmark.data()), std::streamsize(bookmark.size()));
    }
    // The first half lies nowhere in the captured tree, so every outline is searched for
    // them; the second half in it. The items exist: their volume is looked up.
    fs::create_directories(folder_ + "/elsewhere");
    for (int i = 0; i < kItems; ++i) {
      if (i < kItems / 2) {
        items_.push_back(folder_ + "/elsewhere/x" + std::to_string(i));
      } else {
        const std::string dir = folder_ + "/tree/d" + std::to_string(i % kFolders);
        fs::create_directories(dir);
        items_.push_back(dir + "/f" + std::to_string(i));
        std::ofstream(items_.back()) << "x";
      }
    }
  }
  ~HistoryFixture() { fs::remove_all(folder_); }
  std::string history() const { return folder_ + "/Recent Captures"; }
  std::string archive(int a) const { return folder_ + "/archive" + std::to_string(a) + ".varnia"; }
  const std::vector<std::string>& items() const { return items_; }

  static HistoryFixture& shared() {
    static HistoryFixture fixture;
    return fixture;
  }

 private:
  std::string folder_;
  std::vector<std::string> items_;
};

void BM_DecodeTenOutlines(benchmark::State& state) {
  auto& fixture = HistoryFixture::shared();
  for (auto _ : state) {
    for (int a = 0; a < kArchives; ++a) {
      std::ifstream in(fixture.archive(a) + "/outline.index", std::ios::binary);
      PlistData data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      benchmark::DoNotOptimize(OutlineIndex::decode(data));
    }
  }
}
BENCHMARK(BM_DecodeTenOutlines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FindRepositoriesForItems(benchmark::State& state) {
  auto& fixture = HistoryFixture::shared();
  CaptureHistory history(fixture.history(), CaptureHistoryResolver::standard(),
                         [] { return std::chrono::system_clock::now(); });
  history.updateRecentRepositoryCache();
  if (history.recentlyCapturedRepositories().size() != size_t(kArchives)) state.SkipWithError("history incomplete");
  for (auto _ : state) {
    const PlistArray found = history.findRepositoriesForItems(fixture.items());
    if (found.size() != size_t(kArchives)) state.SkipWithError("items not found");
  }
}
BENCHMARK(BM_FindRepositoriesForItems)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("findRepositoriesForItems (100 items, 10 outlines) / decoding the outlines", "BM_DecodeTenOutlines",
                      "BM_FindRepositoriesForItems", 4, 3);
  benchmark::Shutdown();
  return 0;
}
