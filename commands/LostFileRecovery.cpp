// LostFileRecovery: the files no layer refers to, gathered into a layer of their own.
#include "commands/LostFileRecovery.h"

#include <algorithm>
#include <chrono>

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "foundation/KLException.h"
#include "foundation/NameComparison.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageIndexEnumerator.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// Names are split into sub-folders 0 to 9 of this many names, times ten while ten such
// folders would not hold them all.
constexpr size_t kFirstChunkSize = 60;
// Ten keeps each sub-folder name a single digit, so the names sort in the same order as the chunks
// they hold.
constexpr size_t kSubFolderCount = 10;

// Takes the path by value, so the caller's path stays unchanged and can be extended again for the
// next sub-folder.
std::vector<std::string> appending(std::vector<std::string> folder, std::string component) {
  folder.push_back(std::move(component));
  return folder;
}

}  // namespace

LostFileRecovery::LostFileRecovery(std::shared_ptr<RepositoryPackage> archive, std::function<void()> checkpoint,
                                   std::shared_ptr<CommandStatus> status)
    : archive_(std::move(archive)), checkpoint_(std::move(checkpoint)), status_(std::move(status)) {}

std::shared_ptr<LayerSession> LostFileRecovery::recover(const std::vector<std::shared_ptr<LayerSession>>& layers) {
  collectLostFiles(layers);
  // With nothing lost, the null result comes before a session identifier is made or any record
  // written, so the archive stays as it was.
  if (lostFiles_.empty()) return nullptr;
  buildLayer();
  return layer_;
}

std::vector<uint32_t> LostFileRecovery::filesReachedByNoLayer(const std::shared_ptr<PackageIndex>& index,
                                                              const std::vector<std::shared_ptr<LayerSession>>& layers,
                                                              const std::function<void(uint32_t)>& visit) {
  std::vector<std::shared_ptr<BigPackageSet>> references;
  for (const auto& layer : layers) {
    // A layer that gives no reference set is passed over and so counts as holding nothing.
    if (auto set = layer->packageReferences()) references.push_back(set);
  }
  std::vector<uint32_t> unreached;
  PackageIndexEnumerator enumerator(index);
  while (enumerator.next()) {
    if (!enumerator.isAssigned() || enumerator.packageClass() != kPackageClassFile) continue;
    const uint32_t number = enumerator.number();
    if (visit) visit(number);
    // A file held by even one layer is not lost. The visitor runs before this test, so progress
    // and the checkpoint cover every file record, not just the lost ones.
    const bool held = std::any_of(references.begin(), references.end(),
                                  [&](const auto& set) { return set->containsPackage(number); });
    if (!held) unreached.push_back(number);
  }
  return unreached;
}

void LostFileRecovery::collectLostFiles(const std::vector<std::shared_ptr<LayerSession>>& layers) {
  auto index = archive_->packageIndex();
  auto source = archive_->packageStore();
  if (status_) {
    status_->setTaskDescription("Recovering lost files");
    status_->setProgressMinMax(1, int64_t(index->highestPackageNumber()));
  }
  const auto visit = [this](uint32_t number) {
    if (checkpoint_) checkpoint_();
    if (status_) status_->setProgressLongLong(int64_t(number));
  };
  for (uint32_t number : filesReachedByNoLayer(index, layers, visit)) {
    auto file = std::dynamic_pointer_cast<FilePackage>(source->package(number, kPackageTypeFile));
    // An index entry whose record does not read back as a file is left out of the names, the sizes
    // and the total alike, so these always agree with each other.
    if (!file) continue;
    const uint64_t size = uint64_t(std::max<int64_t>(file->aggregateSize(), 0));
    // Files are grouped by name, because one folder cannot show two files of the same name.
    // createDirectoryWithKeys later treats a group of one differently from a larger group.
    lostFiles_[file->name()].push_back(number);
    lostFileSizes_[number] = size;
    lostNumbers_.push_back(number);
    totalSize_ += size;
  }
}

// Folder records are written before the session record. They need only the session identifier,
// which is made first, while the session record's number is not used until it has been written.
// The owner, volume and layer must all exist before createDirectoryWithKeys runs.
void LostFileRecovery::buildLayer() {
  auto layerSet = archive_->layerSet();
  auto sink = archive_->packageStore()->packageSink();
  sessionID_ = layerSet->makeSessionIdentifier();
  owner_ = ClientIdentifier::make(kOwnerName, kOwnerSerialNumber);

  // Statistics count names, not files: files sharing a name count once.
  auto statistics = std::make_shared<RepairedStatistics>(std::chrono::system_clock::now());
  // Two files called a.txt and one b.txt give a count of 2, yet the logical size covers all three
  // files.
  const auto names = uint32_t(lostFiles_.size());
  statistics->setLogicalData(int64_t(totalSize_));
  statistics->setItemCount(names);
  statistics->setFileCount(names);
  statistics->setFilePackageCount(names);
  auto record = std::make_shared<NewSessionPackage>(sink->envelopeSink());
  record->setSessionID(sessionID_);
  record->setSessionStats(statistics);
  record->setClients({owner_});

  VolumeIdentifier::Fields fields;
  fields.name = kVolumeName;
  fields.sessionNumber = sessionID_.number();
  fields.clientNumber = kOwnerSerialNumber;
  volume_ = std::make_shared<VolumeIdentifier>(fields);

  layer_ = LayerSession::makeWithSessionInfo(record);
  std::vector<std::string> sorted;
  for (const auto& [name, files] : lostFiles_) sorted.push_back(name);
  // The chunks are cut from this list by position, so sorting makes each numbered sub-folder hold
  // a continuous stretch of names.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return hfsExtendedCompare(a, b) < 0; });
  createDirectoryWithKeys({}, sorted);

  archive_->packageStore()->writePackage(*record);
  // The layer was made from a record not yet written. Now that it has a number, the layer takes
  // that number and the stored record read back from the archive in place of the one built here.
  layer_->setSessionPackageNumber(record->number());
  layer_->setSessionInfo(archive_->packageStore()->package(record->number(), kPackageTypeSession));
}

uint64_t LostFileRecovery::createDirectoryWithKeys(const std::vector<std::string>& folder,
                                                   const std::vector<std::string>& names) {
  // The recursion ends only while kNamesPerFolder is at least kFirstChunkSize. With a lower limit,
  // a list above the limit but no longer than one chunk would go whole into sub-folder 0 again and
  // again.
  if (names.size() > kNamesPerFolder) {
    // The folder itself gets no record: it stands in the layer as an intermediate folder.
    size_t chunk = kFirstChunkSize;
    while (chunk * kSubFolderCount < names.size()) chunk *= kSubFolderCount;
    // For 600 names the chunk stays 60 and ten folders are filled. For 601 it grows to 600, so
    // folder 0 takes 600 names and folder 1 the last one; folders 2 to 9 are not made.
    uint64_t size = 0;
    for (size_t c = 0; c < kSubFolderCount && chunk * c < names.size(); ++c) {
      const auto first = names.begin() + std::ptrdiff_t(chunk * c);
      const auto last = names.begin() + std::ptrdiff_t(std::min(names.size(), chunk * c + chunk));
      size += createDirectoryWithKeys(appending(folder, std::to_string(c)), std::vector<std::string>(first, last));
    }
    return size;
  }
  std::vector<uint32_t> single;
  uint64_t subDirectorySize = 0;
  for (const auto& name : names) {
    const auto& files = lostFiles_.at(name);
    // A name used once goes straight into this folder. A shared name becomes a folder itself, and
    // the size of its files is carried into this folder's total.
    if (files.size() == 1) {
      single.push_back(files.front());
    } else {
      subDirectorySize += createDirectoryForFiles(folder, files, name);
    }
  }
  return createDirectoryWithFiles(folder, single, subDirectorySize);
}

uint64_t LostFileRecovery::createDirectoryForFiles(const std::vector<std::string>& folder,
                                                   const std::vector<uint32_t>& files, const std::string& name) {
  // Each file alone in a folder numbered by the decimal digits of its index, one folder
  // per digit: a.txt/0 ... a.txt/9, then a.txt/0/0 ... for more than ten.
  size_t digits = 1;
  // Ten files need one digit, eleven need two, and a hundred still two, since the highest index is
  // one less than the count. That also keeps the padding below from going negative.
  for (size_t reach = 10; reach < files.size(); reach *= 10) ++digits;
  uint64_t size = 0;
  for (size_t j = 0; j < files.size(); ++j) {
    std::vector<std::string> place = appending(folder, name);
    std::string number = std::to_string(j);
    // Padding gives every file the same depth. Among eleven files, index 3 becomes 03 and lies in
    // a.txt/0/3, so no folder holds both a file and further numbered folders.
    number.insert(0, digits - number.size(), '0');
    for (char digit : number) place.push_back(std::string(1, digit));
    size += createDirectoryWithFiles(place, {files[j]}, 0);
  }
  return size;
}

uint64_t LostFileRecovery::createDirectoryWithFiles(const std::vector<std::string>& folder,
                                                    const std::vector<uint32_t>& files, uint64_t subDirectorySize) {
  // A folder without files of its own gets no record, but the size of what lies below it is still
  // passed up. With two a.txt of 3 and 4 bytes and nothing else, no record is written for the
  // parent and 7 is returned.
  if (files.empty()) return subDirectorySize;
  // Both are set by buildLayer before the first folder is made, so a missing one means a wrong
  // order of calls, not bad archive data.
  if (!owner_) throw KLException("Bug", "lost files have no owner");
  if (!layer_) throw KLException("Bug", "lost files have no layer");
  auto store = archive_->packageStore();
  auto identifier = std::make_shared<MutableDirectoryIdentifier>(volume_, folder);
  NewDirectoryPackage record(store->packageSink()->envelopeSink());
  record.setSessionID(sessionID_);
  record.setDirectory(identifier);
  auto set = PackageNumberSet::make();
  // The aggregate size includes the folders below: a b.txt of 5 bytes beside two a.txt totalling 7
  // records 12. This matches how LayerReconstruction sums a folder.
  uint64_t size = subDirectorySize;
  for (uint32_t file : files) {
    set->addPackage(file);
    size += lostFileSizes_.at(file);
  }
  record.setFileSet(set);
  record.setAggregateSize(size);
  // The write must come before the insertion, which places the folder in the layer under the
  // number of the written record.
  store->writePackage(record);
  layer_->insertDirectoryIdentifier(*identifier, record.number(), owner_, false);
  return size;
}

}  // namespace kavrell
