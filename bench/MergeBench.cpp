// Speed of merging the layers of an archive, against capturing the unchanged tree.
//
// The tree is the one of bench/MaintenanceBenchTree.h (KAVRELL_BENCH_FILES files, default
// 50,000), captured kLayers times with a few files changed between the captures.
//
// - BM_MergeLayers: each iteration copies the layered archive afresh and writes the copy
//   to the disk (untimed: else the merge's first sync writes the whole copy), merges all
//   its layers into one, then captures the unchanged tree into the merged archive;
//   counter "ratio" = merge time / that capture's time (goal at most 2). "layers_after"
//   is the number of layers the merge left (1, or the merge did not merge).
//
// "--once <archive>" merges every layer of an archive once (to profile it);
// "--make-layered <folder>" leaves a copy of the layered archive at <folder> for it.
#include <filesystem>
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "commands/MergeCommand.h"

namespace {

namespace bench = kavrell::bench;
using kavrell::RepositoryPackage;

constexpr int kLayers = 10;
constexpr uint64_t kChangedFilesPerLayer = 20;

// The file of the tree a change of the layer rewrites, spread over the folders.
std::string changedFile(const std::string& root, int layer, uint64_t change, uint64_t files) {
  const uint64_t i = (uint64_t(layer) * 7919 + change * 104729) % files;
  return root + "/d" + std::to_string(i / bench::kFilesPerFolder) + "/f" + std::to_string(i);
}

bool captured(const std::string& archive, const std::string& root) {
  auto result = kavrell::testing::captureFolder(archive, root);
  if (result.softException) std::fprintf(stderr, "capture: %s\n", result.softException->what());
  return result.layer && !result.softException;
}

// The tree's archive with kLayers layers: a few files of new sizes and bytes between them.
const std::string& layeredArchive() {
  static const std::string archive = [] {
    auto& tree = bench::CapturedTree::shared("merge-bench");
    if (!tree.captured()) return std::string();
    const uint64_t files = bench::treeFiles();
    for (int layer = 2; layer <= kLayers; ++layer) {
      for (uint64_t change = 0; change < kChangedFilesPerLayer; ++change) {
        std::vector<uint8_t> bytes(size_t(1000 + layer * 100 + int(change)), uint8_t(layer * 31 + int(change)));
        bench::writeAll(changedFile(tree.root(), layer, change, files), bytes.data(), bytes.size());
      }
      if (!captured(tree.archive(), tree.root())) return std::string();
    }
    return tree.archive();
  }();
  return archive;
}

bool merge(const std::string& archive) {
  auto command = kavrell::MergeCommand::make();
  command->setLayerPicker(kavrell::NumberedLayerPicker::layerPickerWithAllLayers());
  return bench::runOverArchive(command, archive);
}

size_t layerCount(const std::string& archive) {
  auto package = RepositoryPackage::makeWithRepositoryPath(archive);
  package->prepareWithMode(kavrell::PreparationMode::kRestore);
  const size_t count = package->layerSet()->layers().size();
  package->close();
  return count;
}

void BM_MergeLayers(benchmark::State& state) {
  const std::string& layered = layeredArchive();
  if (layered.empty()) {
    state.SkipWithError("the layers could not be captured");
    return;
  }
  auto& tree = bench::CapturedTree::shared("merge-bench");
  const std::string working = tree.folder().at("working.varnia");
  double work = 0, reference = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(working);
    std::filesystem::copy(layered, working, std::filesystem::copy_options::recursive);
    bench::syncEveryFile(working);
    bench::readEveryByte(working);
    bench::readEveryByte(tree.root());
    state.ResumeTiming();
    bool passed = false;
    work += bench::timed([&] { passed = merge(working); });
    if (!passed) {
      state.SkipWithError("merge failed on a sound archive");
      return;
    }
    state.PauseTiming();
    state.counters["layers_after"] = double(layerCount(working));
    state.ResumeTiming();
    reference += bench::timed([&] { passed = captured(working, tree.root()); });
    if (!passed) {
      state.SkipWithError("the unchanged capture failed");
      return;
    }
  }
  std::filesystem::remove_all(working);
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["ratio"] = reference > 0 ? work / reference : 0;
  state.counters["work_s"] = work / iterations;
  state.counters["reference_s"] = reference / iterations;
}
BENCHMARK(BM_MergeLayers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make-layered") {
    kavrell::registerLayerCatalog();
    const std::string& layered = layeredArchive();
    if (layered.empty()) return 1;
    std::filesystem::copy(layered, argv[2], std::filesystem::copy_options::recursive);
    return 0;
  }
  return bench::runMaintenanceBenchmarks(argc, argv, merge);
}
