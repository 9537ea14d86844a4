// Speed and memory of an archive's layers: opening an archive of 10, 30 and 100 layers of
// about 10,000 items each, and resolving a path in the composite of all of them.
//
// Each archive is built once, in a temporary folder: 10,000 file records (100 folders of
// 100 files, written with the first layer and shared by the later ones, as unchanged
// files are), then per layer a session record, a directory record for the volume and one
// for each of the 100 folders (a capture that looked at every folder), and the layer in
// the layer index with its references.
//
// - BM_OpenLayers/N: open for reading with the layers (main records only) and close.
// - BM_OpenAndResolvePath/N: the same, plus the composite of all layers and the look-up
//   of one file in one folder of it (the folder's column is resolved: its directory
//   records are read in every layer, newest first).
// - BM_PeakMemoryOfOpenAndResolvePath/N: the growth of resident memory over that work,
//   measured in a forked child that resets its peak (/proc/self/clear_refs, 5), notes
//   VmRSS, works, and reports VmHWM minus that VmRSS (counter "peak_MiB").
// Compare the figures of N = 10 with N = 100 for the growth with the number of layers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace {

using namespace kavrell;
using kavrell::bench::BenchFolder;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
const char* const kFolderSought = "d57";
const char* const kFileSought = "f57-42";

std::string folderName(int d) { return "d" + std::to_string(d); }
std::string fileName(int d, int k) { return "f" + std::to_string(d) + "-" + std::to_string(k); }

VolumeIdentifierRef benchVolume() {
  VolumeIdentifier::Fields fields;
  fields.name = "Bench";
  fields.size = uint64_t(1) << 40;
  fields.uuid = "5A1D6C1E-0B1E-4C7A-9D0E-1234567890AB";
  return std::make_shared<const VolumeIdentifier>(fields);
}

std::shared_ptr<Metadata> metadataOf(uint8_t type) {
  auto metadata = std::make_shared<Metadata>();
  metadata->setType(type);
  metadata->setUserID(501);
  metadata->setGroupID(20);
  metadata->setAccessMode(type == Metadata::kTypeDirectory ? 0755 : 0644);
  return metadata;
}

// The file records of every folder, written once.
std::vector<std::vector<uint32_t>> writeFiles(RepositoryPackage& package) {
  auto sink = package.packageStore()->packageSink();
  auto metadata = metadataOf(Metadata::kTypeRegular);
  std::vector<std::vector<uint32_t>> files(kFolders);
  for (int d = 0; d < kFolders; ++d) {
    for (int k = 0; k < kFilesPerFolder; ++k) {
      NewFilePackage file(sink->envelopeSink());
      file.setName(fileName(d, k));
      file.setMetadata(metadata);
      sink->writePackage(file);
      files[d].push_back(file.number());
    }
  }
  return files;
}

uint32_t writeDirectory(RepositoryPackage& package, std::vector<std::string> components,
                        const std::vector<uint32_t>& files, uint32_t session) {
  auto sink = package.packageStore()->packageSink();
  NewDirectoryPackage folder(sink->envelopeSink());
  folder.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(benchVolume(), std::move(components)));
  folder.setMetadata(metadataOf(Metadata::kTypeDirectory));
  for (uint32_t n : files) folder.fileSet()->addPackage(n);
  folder.setSessionNumber(session);
  sink->writePackage(folder);
  return folder.number();
}

void appendLayer(RepositoryPackage& package, uint32_t session, const std::vector<std::vector<uint32_t>>& files) {
  auto sink = package.packageStore()->packageSink();
  NewSessionPackage record(sink->envelopeSink());
  record.setSessionID(SessionIdentifier(session, 1));
  record.setSessionStats(std::make_shared<RepairedStatistics>(PlistDate(std::chrono::seconds(1700000000 + session))));
  sink->writePackage(record);

  auto layer = LayerSession::make();
  layer->setSessionPackageNumber(record.number());
  auto references = BigPackageSet::make();
  references->addPackage(record.number());
  auto client = layer->layerRoot()->nodeForClient(ClientIdentifier::make("bench", 1), true);
  const uint32_t volumeRecord = writeDirectory(package, {}, {}, session);
  references->addPackage(volumeRecord);
  auto volume = LayerVolumeNode::makeWithVolumeID(benchVolume(), volumeRecord);
  for (int d = 0; d < kFolders; ++d) {
    const uint32_t number = writeDirectory(package, {folderName(d)}, files[d], session);
    references->addPackage(number);
    for (uint32_t n : files[d]) references->addPackage(n);
    volume->addNode(LayerDirectoryNode::makeWithPackageNumber(number, folderName(d)));
  }
  client->addNode(volume);
  layer->setPackageReferences(references);
  package.layerSet()->addNewLayer(layer);
}

// The archive of `layers` layers, built on first use and kept for the program's run.
const std::string& archiveOf(int layers) {
  static BenchFolder folder("layers");
  static std::map<int, std::string> built;
  auto found = built.find(layers);
  if (found != built.end()) return found->second;
  registerLayerCatalog();
  const std::string name = "archive" + std::to_string(layers);
  auto package = RepositoryPackage::makeCreatingRepository(name, folder.path());
  package->prepareWithMode(PreparationMode::kCreateArchive);
  package->finish();
  package->close();
  const std::string path = folder.at(name);
  std::vector<std::vector<uint32_t>> files;
  for (int done = 0; done < layers;) {
    package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    if (files.empty()) files = writeFiles(*package);
    for (int n = 0; n < 10 && done < layers; ++n, ++done) appendLayer(*package, uint32_t(2 + 2 * done), files);
    package->finish();
    package->close();
  }
  return built[layers] = path;
}

RepositoryPackage::Ref openLayers(const std::string& path) {
  auto package = RepositoryPackage::makeWithRepositoryPath(path);
  package->prepareWithMode(PreparationMode::kRestore);
  return package;
}

// The file sought, found through the composite of all layers (nullptr when missing).
LayerNodeRef resolvePath(RepositoryPackage& package) {
  auto composite = package.layerSet()->compositeAllLayers();
  if (!composite) return nullptr;
  auto volumes = composite->volumeNodes();
  if (volumes.size() != 1) return nullptr;
  auto volume = std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
  volume->resolvedDetails();  // a composite volume seeds its folders when it resolves
  auto folder = std::dynamic_pointer_cast<LayerContainerNode>(volume->subnodes()->nodeMatchingName(kFolderSought));
  if (!folder) return nullptr;
  auto details = folder->resolvedDetails();
  auto files = details ? details->fileList() : nullptr;
  return files ? files->nodeMatchingName(kFileSought) : nullptr;
}

void BM_OpenLayers(benchmark::State& state) {
  const std::string& path = archiveOf(int(state.range(0)));
  for (auto _ : state) {
    auto package = openLayers(path);
    if (package->layerSet()->count() != size_t(state.range(0))) state.SkipWithError("layers missing");
    package->close();
  }
  state.counters["layers"] = double(state.range(0));
}
BENCHMARK(BM_OpenLayers)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenAndResolvePath(benchmark::State& state) {
  const std::string& path = archiveOf(int(state.range(0)));
  for (auto _ : state) {
    auto package = openLayers(path);
    if (!resolvePath(*package)) state.SkipWithError("path not resolved");
    package->close();
  }
  state.counters["layers"] = double(state.range(0));
}
BENCHMARK(BM_OpenAndResolvePath)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeakMemoryOfOpenAndResolvePath(benchmark::State& state) {
  const std::string& path = archiveOf(int(state.range(0)));
  double peak = 0;
  for (auto _ : state) {
    auto grown = kavrell::bench::peakGrowthInChild([&] {
      auto package = openLayers(path);
      const bool resolved = resolvePath(*package) != nullptr;
      package->close();
      return resolved;
    });
    if (!grown) state.SkipWithError("child failed");
    peak = std::max(peak, double(grown.value_or(0)) / 1024.0);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["layers"] = double(state.range(0));
}
BENCHMARK(BM_PeakMemoryOfOpenAndResolvePath)
    ->Arg(10)
    ->Arg(30)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
