// The keyed archiver and unarchiver as the capture's outline grows: archiving 200,000
// item identifiers (each naming its folder, which names its volume, as the outline's
// identifiers do) against archiving 20,000, and reading those archives back. A writer or
// reader that looks objects up among those already placed grows with the square of the
// count; the goal is that ten times the identifiers take at most 12 times as long to
// write. Reading goes through libplist's parser, whose millions of small allocations make
// its ratio vary more with the machine's load; it is printed beside, for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/RatioReporter.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

constexpr int64_t kFewIdentifiers = 20000;
constexpr int64_t kManyIdentifiers = 200000;
constexpr int64_t kItemsPerFolder = 100;
constexpr double kGoal = 12;

// An item identifier: its number within its folder and the folder's identifier.
class BenchIdentifier : public PlistObject {
 public:
  static constexpr const char* kClassName = "KLBenchIdentifier";
  BenchIdentifier(int64_t number, std::shared_ptr<const BenchIdentifier> parent)
      : number_(number), parent_(std::move(parent)) {}
  std::string className() const override { return kClassName; }
  std::string description() const override { return std::to_string(number_); }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(PlistValue(number_), "ident");
    if (parent_) coder.encodeObject(PlistValue(PlistObjectRef(parent_)), "parent");
  }
  static PlistObjectRef decode(KeyedUnarchiver& coder) {
    PlistValue number = coder.decodeObject("ident", {KeyedArchiver::kNumberClass});
    std::shared_ptr<const BenchIdentifier> parent;
    if (coder.containsValue("parent")) {
      PlistValue coded = coder.decodeObject("parent", {kClassName});
      if (const PlistObjectRef* object = coded.object()) parent = std::dynamic_pointer_cast<const BenchIdentifier>(*object);
    }
    return std::make_shared<BenchIdentifier>(number.intValue(), std::move(parent));
  }

 private:
  int64_t number_;
  std::shared_ptr<const BenchIdentifier> parent_;
};

PlistValue outline(int64_t count) {
  static const bool registered = [] {
    registerArchivedClass(BenchIdentifier::kClassName, {"NSObject"}, BenchIdentifier::decode);
    return true;
  }();
  (void)registered;
  auto volume = std::make_shared<BenchIdentifier>(1, nullptr);
  std::shared_ptr<const BenchIdentifier> folder;
  PlistArray identifiers;
  identifiers.reserve(size_t(count));
  for (int64_t i = 0; i < count; ++i) {
    if (i % kItemsPerFolder == 0) folder = std::make_shared<BenchIdentifier>(i / kItemsPerFolder, volume);
    identifiers.emplace_back(PlistObjectRef(std::make_shared<BenchIdentifier>(i, folder)));
  }
  return identifiers;
}

// Each benchmark runs once before it is timed and for at least kMinSeconds, so that a
// single first run of the large count, paying for fresh memory, is not set against many
// runs of the small count over memory already in use.
constexpr double kMinSeconds = 3;

void archive(benchmark::State& state, int64_t count) {
  const PlistValue root = outline(count);
  benchmark::DoNotOptimize(KeyedArchiver::archivedData(root, true));
  for (auto _ : state) benchmark::DoNotOptimize(KeyedArchiver::archivedData(root, true));
  state.SetItemsProcessed(state.iterations() * count);
}

void unarchive(benchmark::State& state, int64_t count) {
  const PlistData data = KeyedArchiver::archivedData(outline(count), true);
  const KeyedUnarchiver::ClassSet allowed{KeyedArchiver::kArrayClass, BenchIdentifier::kClassName};
  benchmark::DoNotOptimize(KeyedUnarchiver::unarchivedValue(data, allowed));
  for (auto _ : state) {
    PlistValue root = KeyedUnarchiver::unarchivedValue(data, allowed);
    if (!root.array() || int64_t(root.array()->size()) != count) state.SkipWithError("archive read back wrong");
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ArchiveFew(benchmark::State& state) { archive(state, kFewIdentifiers); }
void BM_ArchiveMany(benchmark::State& state) { archive(state, kManyIdentifiers); }
void BM_UnarchiveFew(benchmark::State& state) { unarchive(state, kFewIdentifiers); }
void BM_UnarchiveMany(benchmark::State& state) { unarchive(state, kManyIdentifiers); }
BENCHMARK(BM_ArchiveFew)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_ArchiveMany)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_UnarchiveFew)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_UnarchiveMany)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("archiving 200,000 identifiers / 20,000 identifiers", "BM_ArchiveFew", "BM_ArchiveMany", kavrell::kGoal);
  // Reading goes through the property list library; its ratio is printed for information.
  reporter.printRatio("unarchiving 200,000 identifiers / 20,000 identifiers (linear: 10)", "BM_UnarchiveFew",
                      "BM_UnarchiveMany");
  benchmark::Shutdown();
  return 0;
}
