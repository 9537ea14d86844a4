// RepositoryCommand: the deferred de-duplication pass. A capture that defers
// de-duplication stores its data records without looking them up in the data hash (they
// carry record flag 0x80) and lists them with their rolling checksums beside the hash.
// This pass works the list off in batches: it finds the records whose bytes the archive
// already holds, or another listed record holds, points every folder, file and session
// record at the one kept copy, hashes the unique records and rebuilds the references of
// the layers it changed. The duplicates are left unreferenced for garbage collection.
//
// Two records are only ever taken as copies of each other after their bytes were
// compared: agreeing checksums (rolling and CRC-32) merely pick the candidate.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "commands/RepositoryCommand.h"
#include "status/CommandStatus.h"
#include "foundation/HumanReadableString.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/ChecksumPackageIndex.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

// Runs as two phases that share one DeDuplicationPass. In the first, deDuplicate pre-scans each
// batch by rolling checksum, deDuplicateEntries loads the batch's records in groups, and
// deDuplicateEntry settles each record as a copy or as a newly hashed one. In the second,
// replaceDuplicateReferences uses the collected map of copies to rewrite folders, files and
// sessions. The order matters: the map must be complete before references are changed, and a batch
// must be hashed before the next is pre-scanned, because copies across batches are found through
// the hash.
constexpr uint16_t kUnhashedRecordFlag = 0x80;
constexpr uint32_t kFolderClassMask = 8;
constexpr uint32_t kFileClassMask = 4;
constexpr uint32_t kDataRecordCopyMask = 0xF;
constexpr uint32_t kSessionRecordCopyMask = 0xFF;
constexpr uint32_t kFileRecordCopyMask = 0x1FF;
constexpr uint32_t kFolderRecordCopyMask = 0x3BB;
constexpr size_t kReadGroupRecords = 1024;
// Data records of one read group are held in memory together: bound their bytes too.
constexpr uint64_t kReadGroupBytes = uint64_t(64) << 20;
constexpr size_t kPreScanCheckpointInterval = 256;

std::mutex& checksumFunctionLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by checksumFunctionLock: take that lock before reading, calling or replacing the
// function.
RepositoryCommand::DataChecksumFunction& checksumFunction() {
  // Never destroyed: threads may still use it while the process exits.
  static RepositoryCommand::DataChecksumFunction& function = *new RepositoryCommand::DataChecksumFunction;
  return function;
}

// Returns the CRC-32 of the bytes, or the override's result if one is installed. The override runs
// while the lock is held, so it cannot be replaced in the middle of a call. Empty input gives 0
// from zlib.
uint32_t dataCRC(const uint8_t* bytes, size_t length) {
  {
    std::lock_guard<std::mutex> guard(checksumFunctionLock());
    if (checksumFunction()) return checksumFunction()(bytes, length);
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    // zlib takes a uInt length, so a large size_t must be cut into pieces rather than truncated.
    // For example, 2.5 GiB is fed as 1 GiB, 1 GiB and 0.5 GiB, with the running crc carried along.
    const uInt chunk = uInt(std::min<size_t>(length, 1u << 30));
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    length -= chunk;
  }
  return uint32_t(crc);
}

}  // namespace

// One unhashed record of a batch.
struct RepositoryCommand::DeDuplicationEntry {
  uint64_t checksum = 0;
  uint32_t package = 0;
  // Set when the pre-scan's probe of the hash found no entry for the checksum; twins take the
  // value over from their neighbour.
  bool notInHash = false;
  // Another record of the same batch has this rolling checksum, so the two may be copies of each
  // other.
  bool twin = false;
  // Neither in the hash nor shared within the batch, so deDuplicateEntry can add the record
  // without a real search.
  bool unique = false;
};

// The state of one pass; it lives from the start of the pass to its end.
struct RepositoryCommand::DeDuplicationPass {
  std::shared_ptr<DataHash> hash;
  std::shared_ptr<PackageStore> store;
  // Maps the number of each copy to the number of the record kept in its place. It grows over all
  // batches and is released in replaceDuplicateReferences.
  std::shared_ptr<DuplicatePackagesIndex> duplicates = std::make_shared<DuplicatePackagesIndex>();
  // Records already rewritten and hashed. After a soft error exactly these leave the unhashed
  // list.
  std::shared_ptr<PackageNumberSet> unique = std::make_shared<PackageNumberSet>();
  // Leads from a CRC-32 to the first twin seen with it; replaced for each batch.
  std::shared_ptr<ChecksumPackageIndex> checksums;
  std::shared_ptr<NegativeHashTransaction> negativeTransaction;
  // The batch in package-number order while its records are examined.
  const DeDuplicationEntry* batch = nullptr;
  size_t batchCount = 0;
  int64_t examinedBytes = 0;
  int64_t duplicateBytes = 0;
};

// An empty function brings back the zlib CRC-32, since dataCRC tests the function before it calls
// it.
void RepositoryCommand::setDeDuplicationChecksumForTesting(DataChecksumFunction function) {
  std::lock_guard<std::mutex> guard(checksumFunctionLock());
  checksumFunction() = std::move(function);
}

// Returns without touching the list when nothing is unhashed or when the hash or the store cannot
// be written, so the records stay listed. The list is deleted only after every batch has gone
// through, which keeps the batch ranges valid during the loop.
void RepositoryCommand::deDuplicate() {
  const RepositoryPackage::Ref& package = repository();
  auto hash = package ? package->dataHash() : nullptr;
  auto store = package ? package->packageStore() : nullptr;
  if (!hash || !store) return;
  const int64_t unhashed = hash->unhashedPackageCount();
  if (unhashed <= 0) return;
  if (!hash->open() || !hash->writable() || !store->writable()) {
    Logr::debugFormat("%s %lld unhashed records left: the data hash is not open for writing", "deDuplicate",
                      static_cast<long long>(unhashed));
    return;
  }

  DeDuplicationPass pass;
  pass.hash = hash;
  pass.store = store;
  pass.negativeTransaction = std::make_shared<NegativeHashTransaction>(hash);
  auto status = CommandStatus::make(statusMonitor(), "De-duplicating data");
  status->setProgressMinMax(0, unhashed);
  LogLine line = Logr::log(kLogPlain, "Performing deferred data de-duplication");

  const int64_t memory = AddressableMemorySizeInMegabytes();
  // Allows 8192 entries per megabyte of memory, rounded down to a multiple of 65536. With 4096 MB
  // that is 33554432 entries, which at 16 bytes each take 512 MB, an eighth of the memory. Below 8
  // MB the rounding gives 0, so the next line raises it to 1; otherwise the loop below would not
  // advance.
  uint64_t batchSize = (uint64_t(memory) * 8192) & ~uint64_t(0xFFFF);
  batchSize = std::max<uint64_t>(1, std::min<uint64_t>(batchSize, uint64_t(unhashed)));
  Logr::debugFormat("%s %lu unhashed records, batchCount=%lu (for %luMB RAM)", "deDuplicate",
                    static_cast<unsigned long>(unhashed), static_cast<unsigned long>(batchSize),
                    static_cast<unsigned long>(memory));
  std::vector<DeDuplicationEntry> table;
  try {
    table.resize(batchSize + 1);
  } catch (const std::bad_alloc&) {
    throw KLException("Process", "insufficient memory to allocate unhashed entry batch table")
        .setDecimalDetail(long(batchSize), "table size");
  }

  try {
    for (uint64_t first = 0; first < uint64_t(unhashed); first += batchSize) {
      const uint64_t length = std::min<uint64_t>(batchSize, uint64_t(unhashed) - first);
      std::fill(table.begin(), table.end(), DeDuplicationEntry{});
      size_t count = 0;
      hash->processUnhashedEntries({first, length}, [&](uint32_t number, uint64_t checksum, uint64_t) {
        // The bound keeps the callback from writing past the batch even if it is called more often
        // than asked for.
        if (count < batchSize) table[count++] = DeDuplicationEntry{checksum, number};
        return false;
      });
      if (count == 0) continue;

      pass.checksums = ChecksumPackageIndex::make();
      auto scan = CommandStatus::make(statusMonitor(), "Searching for unique data");
      scan->setProgressIndeterminate();
      DeDuplicationEntry* entries = table.data();
      // Equal checksums have the same home slot and so end up next to each other, which the
      // neighbour comparison below depends on. Ordering by slot first also lets the probes move
      // through the hash in one direction.
      std::sort(entries, entries + count, [&](const DeDuplicationEntry& a, const DeDuplicationEntry& b) {
        const uint32_t slotA = hash->homeSlot(a.checksum);
        const uint32_t slotB = hash->homeSlot(b.checksum);
        return slotA != slotB ? slotA < slotB : a.checksum < b.checksum;
      });
      scan->setProgressMinMax(0, int64_t(count));

      uint64_t notInHash = 0, twins = 0, uniques = 0;
      for (size_t i = 0; i < count; ++i) {
        DeDuplicationEntry& entry = entries[i];
        // An entry already marked as twin got its notInHash from the entry before it, so each
        // distinct checksum is probed only once.
        if (!entry.twin) {
          auto transaction = hash->startTransaction(entry.checksum);
          const bool none = transaction->next() == nullptr;
          transaction->cancel();
          if (none) {
            entry.notInHash = true;
            ++notInHash;
          }
        }
        // Take checksums A, A, B with none in the hash. The first A is probed, marks both as twins
        // and counts both as not in the hash. The second A is not probed and counts nothing more.
        // B is probed and becomes unique. The totals are notInHash 3, twins 1 and uniques 1.
        if (i + 1 < count && entries[i + 1].checksum == entry.checksum) {
          entry.twin = true;
          entries[i + 1].twin = true;
          entries[i + 1].notInHash = entry.notInHash;
          if (entry.notInHash) ++notInHash;
          ++twins;
        } else if (entry.notInHash && !entry.twin) {
          entry.unique = true;
          ++uniques;
        }
        // The probe's transaction is cancelled by now, so a pause or cancellation here does not
        // hold one open.
        if (i % kPreScanCheckpointInterval == 0) {
          scan->setProgressLongLong(int64_t(i));
          cancelOrPauseCheckpoint();
        }
      }
      scan->setProgressLongLong(int64_t(count));
      Logr::debugFormat("%s pre-scan identified %lu data packages with checksums not already in the hash",
                        "deDuplicate", static_cast<unsigned long>(notInHash));
      Logr::debugFormat("%s pre-scan identified %lu packages that might be duplicates within the batch",
                        "deDuplicate", static_cast<unsigned long>(twins));
      Logr::debugFormat("%s pre-scan identified %lu unambiguously unique data packages", "deDuplicate",
                        static_cast<unsigned long>(uniques));

      // deDuplicateEntry finds candidates by binary search on the package number, so the batch
      // must be in this order. It also means that, of several equal new records in a batch, the
      // lowest number is examined first and kept.
      std::sort(entries, entries + count,
                [](const DeDuplicationEntry& a, const DeDuplicationEntry& b) { return a.package < b.package; });
      status->activate();
      deDuplicateEntries(pass, entries, count, *status, first);
    }
  } catch (const KLException& e) {
    // The records found unique are hashed and rewritten already: off the list with them.
    if (e.isSoft() && pass.unique->hasPackages()) hash->removeUnhashedPackagesUpdatingSet(*pass.unique);
    // Copies found so far are not taken off the list. Their references have not been replaced yet,
    // so they have to be examined again by another pass.
    throw;
  }

  hash->deleteUnhashedPackageIndex();
  Logr::log(kLogDetails, line, "data", PlistValue(stringWithReadableSizeDetail(uint64_t(pass.examinedBytes))));
  const double share =
      pass.examinedBytes > 0 ? double(pass.duplicateBytes) * 100.0 / double(pass.examinedBytes) : 0.0;
  char text[200];
  std::snprintf(text, sizeof text, "duplicate: %s, %.2f%%",
                stringWithReadableSizeDetail(uint64_t(pass.duplicateBytes)).c_str(), share);
  Logr::log(kLogDetails, line, text);

  // The duplicates are left unreferenced: garbage collection must look for them.
  if (pass.duplicates->count() != 0) {
    store->addFlags(PackageStore::kDataFlagGarbageCollectionDue);
    store->setDirty(true);
  }
  replaceDuplicateReferences(pass);
}

// Loads records until a group reaches 1024 records or 64 MiB, then settles them in order. The size
// is tested after adding, so a group can exceed the limit by its last record. The entries must be
// sorted by package number.
void RepositoryCommand::deDuplicateEntries(DeDuplicationPass& pass, DeDuplicationEntry* entries, size_t count,
                                           CommandStatus& status, uint64_t progressOffset) {
  pass.batch = entries;
  pass.batchCount = count;
  std::vector<std::shared_ptr<DataPackage>> group;
  group.reserve(std::min(count, kReadGroupRecords));
  size_t groupStart = 0;
  uint64_t groupBytes = 0;
  for (size_t i = 0; i < count; ++i) {
    auto record = std::dynamic_pointer_cast<DataPackage>(pass.store->package(entries[i].package, kPackageTypeData));
    if (!record) {
      throw KLException(KLException::Data, "unexpected package type")
          .setDecimalDetail(long(entries[i].package), "PkgNumber")
          .setFlag(".IndexBad");
    }
    groupBytes += record->length();
    group.push_back(std::move(record));
    // The last entry always closes its group, so no remainder is left behind. For example, 2500
    // small records are handled as groups of 1024, 1024 and 452.
    if (group.size() < kReadGroupRecords && groupBytes < kReadGroupBytes && i + 1 < count) continue;
    // Each entry adds exactly one record to the group, so record k belongs to entry groupStart +
    // k.
    for (size_t k = 0; k < group.size(); ++k) deDuplicateEntry(pass, entries[groupStart + k], *group[k]);
    group.clear();
    groupBytes = 0;
    groupStart = i + 1;
    status.setProgressLongLong(int64_t(progressOffset + i));
    cancelOrPauseCheckpoint();
  }
  pass.batch = nullptr;
  pass.batchCount = 0;
}

// Tries the cheapest evidence first: a twin is compared with the batch record of the same CRC-32,
// then the hash entries for its checksum are compared. A record that matches nothing is stored
// again without the unhashed flag and added to the hash, where later records can find it.
void RepositoryCommand::deDuplicateEntry(DeDuplicationPass& pass, DeDuplicationEntry& entry, const DataPackage& data) {
  pass.examinedBytes += int64_t(data.length());
  PackageSource& source = *pass.store->packageSource();
  const uint8_t* bytes = data.data();
  const uint64_t length = data.length();

  if (entry.twin) {
    const uint32_t crc = dataCRC(bytes, size_t(length));
    const uint32_t first = pass.checksums->packageForChecksum(crc);
    if (first != 0) {
      const DeDuplicationEntry* end = pass.batch + pass.batchCount;
      // The CRC index covers all twins of the batch, so a CRC-32 match may come from a record with
      // another rolling checksum. Looking up the candidate's entry allows both checksums to be
      // compared before any stored bytes are read.
      const DeDuplicationEntry* found = std::lower_bound(
          pass.batch, end, first, [](const DeDuplicationEntry& e, uint32_t number) { return e.package < number; });
      if (found != end && found->package == first && found->checksum == entry.checksum) {
        // Agreeing checksums only name the candidate: the bytes decide. A collision goes
        // on to the hash search, which compares bytes too, and so stays a record of its own.
        const uint32_t kept = pass.duplicates->transformPackage(first);
        // The candidate may itself be a copy, so the comparison uses the record kept for it. If 40
        // was found equal to 7 and 41 now matches 40, then 41 is mapped straight to 7 and no chain
        // arises.
        if (kept != data.number() && RepositoryPackage::storedDataEquals(source, kept, bytes, size_t(length))) {
          pass.duplicates->addPackage(data.number(), kept);
          pass.duplicateBytes += int64_t(length);
          return;
        }
      }
    } else {
      // Only the first record with a given CRC-32 is entered. A later one with the same CRC-32 but
      // other bytes is found through the hash instead, once it has been added there.
      pass.checksums->addPackage(data.number(), crc);
    }
  }

  std::shared_ptr<HashTransaction> transaction;
  // The pre-scan has shown that there is nothing to compare with, so the shared negative
  // transaction takes the place of a search. The cache lock is acquired before begin().
  if (entry.unique) {
    pass.hash->cacheLock().lock();
    pass.negativeTransaction->begin();
    transaction = pass.negativeTransaction;
  } else {
    transaction = pass.hash->startTransaction(entry.checksum);
  }
  try {
    while (const HashTransaction::Entry* candidate = transaction->next()) {
      const uint32_t number = candidate->package;
      // A record must not be mapped to itself: it would count as a duplicate and never be hashed.
      if (number == data.number()) continue;
      if (RepositoryPackage::storedDataEquals(source, number, bytes, size_t(length))) {
        pass.duplicates->addPackage(data.number(), number);
        pass.duplicateBytes += int64_t(length);
        transaction->foundMatch();
        return;
      }
    }
    NewDataPackage rewritten(data, kDataRecordCopyMask, pass.store->packageSink()->envelopeSink());
    rewritten.clearFlags(kUnhashedRecordFlag);
    // The stored record is replaced before its hash entry is added, so a failure here leaves no
    // entry for a record that still carries the flag.
    pass.store->replacePackage(rewritten, true, false);
  } catch (...) {
    if (transaction->active()) transaction->cancel();
    throw;
  }
  transaction->addEntry(entry.checksum, data.number());
  // Noted last, because a soft error takes every record in this set off the unhashed list.
  pass.unique->addPackage(data.number());
}

// Rewrites folders, then files, then sessions that refer to a copy, and collects the layers
// affected. Without duplicates all of that is skipped and no layer is rebuilt.
void RepositoryCommand::replaceDuplicateReferences(DeDuplicationPass& pass) {
  const RepositoryPackage::Ref& package = repository();
  auto layerSet = package->layerSet();
  auto source = pass.store->packageSource();
  auto index = package->packageIndex();
  auto sink = pass.store->packageSink()->envelopeSink();
  const DuplicatePackagesIndex& duplicates = *pass.duplicates;
  std::vector<std::shared_ptr<LayerSession>> layers = layerSet->layers();
  // Holds indexes into layers. As a set it has each layer once, however many of its records were
  // rewritten.
  std::set<size_t> changedLayers;
  auto noteLayersReferring = [&](uint32_t number) {
    for (size_t i = 0; i < layers.size(); ++i) {
      auto references = layers[i]->packageReferences();
      if (references && references->containsPackage(number)) changedLayers.insert(i);
    }
  };

  auto status = CommandStatus::make(statusMonitor(), "Replacing de-duplicated data in folders");
  if (duplicates.count() != 0) {
    // The records are read on the source's worker threads; the few that refer to a
    // duplicate are rewritten afterwards on this thread, one at a time.
    std::mutex found;
    std::vector<uint32_t> folders;
    auto folderSet = index->packageSetForClasses(kFolderClassMask);
    status->setProgressMinMax(0, int64_t(folderSet->packageCount()));
    source->blastPackagesInSet(*folderSet, 0, [&](const std::shared_ptr<ContentPackage>& record, const auto&) {
      auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record);
      // The callback runs on several threads at once, so only the push into the shared list is
      // done under the lock.
      if (folder && folder->type() == kPackageTypeDirectory && folder->hasReferencesToDuplicates(duplicates)) {
        std::lock_guard<std::mutex> guard(found);
        folders.push_back(folder->number());
      }
      status->incrementProgress();
    });
    // The workers deliver numbers in no fixed order; sorting makes the rewriting run in ascending
    // order.
    std::sort(folders.begin(), folders.end());
    for (uint32_t number : folders) {
      auto folder = std::dynamic_pointer_cast<DirectoryPackage>(pass.store->package(number, kPackageTypeDirectory));
      NewDirectoryPackage rewritten(*folder, kFolderRecordCopyMask, sink);
      rewritten.replaceDuplicates(duplicates);
      pass.store->replacePackage(rewritten, true, false);
      const size_t layer = layerSet->indexOfLayerForSession(folder->sessionNumber());
      if (layer != LayerSet::kNotFound) changedLayers.insert(layer);
      // A later layer that inherited the folder holds the duplicate in its references
      // too: it is rebuilt as well, so that no layer keeps only the copy alive.
      noteLayersReferring(number);
    }

    status->setTaskDescription("Replacing de-duplicated data in files");
    std::vector<uint32_t> files;
    auto fileSet = index->packageSetForClasses(kFileClassMask);
    status->setProgressMinMax(0, int64_t(fileSet->packageCount()));
    source->blastPackagesInSet(*fileSet, kPackageTypeFile, [&](const std::shared_ptr<ContentPackage>& record,
                                                                const auto&) {
      auto file = std::dynamic_pointer_cast<FilePackage>(record);
      if (file && file->hasReferencesToDuplicates(duplicates)) {
        std::lock_guard<std::mutex> guard(found);
        files.push_back(file->number());
      }
      status->incrementProgress();
    });
    std::sort(files.begin(), files.end());
    for (uint32_t number : files) {
      auto file = std::dynamic_pointer_cast<FilePackage>(pass.store->package(number, kPackageTypeFile));
      NewFilePackage rewritten(*file, kFileRecordCopyMask, sink);
      rewritten.replaceDuplicates(duplicates);
      pass.store->replacePackage(rewritten, true, false);
      // Unlike for folders, a layer is marked here only if its references contain the file.
      noteLayersReferring(number);
    }

    status->setTaskDescription("Replacing de-duplicated data in owners");
    status->setProgressMinMax(0, int64_t(layers.size()));
    for (size_t i = 0; i < layers.size(); ++i) {
      auto session = layers[i]->sessionPackage();
      if (session && session->hasReferencesToDuplicates(duplicates)) {
        NewSessionPackage rewritten(*session, kSessionRecordCopyMask, sink);
        rewritten.replaceDuplicates(duplicates);
        pass.store->replacePackage(rewritten, true, false);
        // The layer still holds the session record as it was before the replacement, so the stored
        // one is loaded again.
        layers[i]->setSessionInfo(pass.store->package(rewritten.number(), kPackageTypeSession));
        changedLayers.insert(i);
      }
      status->incrementProgress();
    }
  }
  // The local reference duplicates refers to this object and must not be used from here on.
  pass.duplicates.reset();

  status->setTaskDescription("Updating record sets");
  status->setProgressIndeterminate();
  std::vector<std::shared_ptr<LayerSession>> update;
  for (size_t i : changedLayers) update.push_back(layers[i]);
  if (!update.empty()) {
    // Receives the changed layers in ascending order together with the full list; setLayers then
    // hands the full list back to the layer set.
    rebuildPackageReferencesForLayers(&update, layers);
    layerSet->setLayers(layers);
  }
}

}  // namespace kavrell
