/*
 * Brings the slices of one group back into an open archive under their old package numbers. Each
 * slice is first decoded as a trial, then the archive's own side is erased, the records are
 * written, and the layers are put in place last. Records of a batch are decoded concurrently but
 * applied one after another in the batch's order. Writing goes through restoredRawEnvelope, whose
 * result tells whether a record is new to the archive, so that the data hash and the names get an
 * entry only for records written here.
 */
#include "slicing/SliceRestoration.h"

#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/ItemPackage.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "repository/io/Envelope.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/FillMap.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"

namespace kavrell {

namespace {

// What the index reports for a number that holds no record; only such a number may be written.
constexpr int kUnassignedClass = 4;

KLException sliceBad(const std::string& reason, const ContentPackage& record) {
  return KLException(KLException::Data, reason).setFlag(".SliceBad").setPackageNumber(record.number());
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

using Envelopes = std::vector<std::shared_ptr<SourceEnvelope>>;
using Records = std::vector<std::shared_ptr<ContentPackage>>;

// The records of a batch decoded concurrently, each checked against the number and the
// type its part lists it under.
Records decodeBatch(const SliceRecordDecoder& decoder, int type, const std::vector<uint32_t>& numbers,
                    const Envelopes& envelopes) {
  // Sized up front so that each task fills only its own slot: no lock is needed, and the records
  // keep the envelopes' order whichever task ends first.
  Records records(envelopes.size());
  TransferFailure failure;
  DispatchGroup group;
  for (size_t i = 0; i < envelopes.size(); ++i) {
    group.async(DispatchQueue::global(), [&, i] {
      try {
        auto record = decoder.decode(*envelopes[i]);
        // The record's own number decides where it is restored, so it must be the one its part
        // lists at this place.
        if (record->number() != numbers[i]) throw sliceBad("slice record number inconsistency", *record);
        if (int(record->type()) != type) throw sliceBad("slice record type inconsistency", *record);
        records[i] = record;
      } catch (...) {
        failure.keepCurrent();
      }
    });
  }
  group.wait();
  // Comes after the wait because the tasks refer to locals of this function. Raising here also
  // keeps slots left null from reaching a caller.
  failure.raiseIfSet();
  return records;
}

}  // namespace

// The restore of one group: what it restores and what it has changed so far.
struct SliceRestoration::GroupRun {
  SliceGroup& group;
  std::vector<LayerSessionRef> restoredLayers;
};

void SliceRestoration::restoreGroup(SliceGroup& group) {
  GroupRun run{group, {}};
  if (!decoder_) decoder_ = std::make_unique<SliceRecordDecoder>(work_.repository.get());
  // Nothing of the archive is touched before the stack has shown it can give every
  // record back whole.
  for (const auto& slice : group.downstreamSlices()) namingSlice(slice, group, [&] { checkSliceReadable(slice); });
  // Must precede the writing: a number still in use is compared with the slice's record, never
  // overwritten.
  eraseArchiveSide(run);
  LogLine line = Logr::log(kLogPlain, group.readableDownstreamSlices());
  if (group.replace()) Logr::log(kLogDetails, line, "replacing", PlistValue(group.readableUpstreamSlices()));
  if (!group.downstreamSlices().empty()) {
    Logr::log(kLogDetails, line, "date",
              PlistValue(stringWithReadableDurableDateTime(group.downstreamSlices().back()->sessionDate())));
  }
  for (const auto& slice : group.downstreamSlices()) namingSlice(slice, group, [&] { restoreSlice(run, slice); });
  placeLayers(run);
}

// Adds to an error which slice and layers it concerns. Details already set deeper down stay, being
// closer to the cause, and a cancel passes unchanged because it says nothing about the slice.
void SliceRestoration::namingSlice(const Slice::Ref& slice, const SliceGroup& group, const std::function<void()>& work) {
  try {
    work();
  } catch (KLException& e) {
    if (e.name() == KLException::Cancel) throw;
    if (!e.details().count("slice")) {
      e.setDetail(PlistValue(StackContainer::sliceFolderNameForSession(slice->sessionNumber())), "slice");
    }
    if (!e.details().count("layers")) e.setDetail(PlistValue(group.readableDownstreamSlices()), "layers");
    throw;
  }
}

void SliceRestoration::checkSliceReadable(const Slice::Ref& slice) {
  try {
    work_.container->validateSlice(*slice);
    work_.container->processEnvelopeBatchesOfSlice(
        slice, nullptr, nullptr, [&](int type, const std::vector<uint32_t>& numbers, const Envelopes& envelopes) {
          work_.cancelOrPauseCheckpoint();
          decodeBatch(*decoder_, type, numbers, envelopes);
        });
  } catch (KLException& e) {
    // Only the stack is read here: damaged data is the slice's, not the archive's.
    if (e.name() == KLException::Data) e.setFlag(".SliceBad");
    throw;
  }
}

void SliceRestoration::eraseArchiveSide(GroupRun& run) {
  auto references = run.group.upstreamReferences();
  if (!references || !references->hasPackages()) return;
  if (work_.status) {
    work_.status->setTaskDescription("Erasing " + lowerCase(run.group.readableUpstreamSlices()));
    work_.status->setProgressMinMax(0, int64_t(references->packageCount()));
  }
  const auto& index = work_.repository->packageIndex();
  const auto& store = work_.repository->packageStore();
  for (uint32_t number : references->allPackages()) {
    const int packageClass = index->classOfPackage(number);
    // Data (class 1) and files (class 2) stay in the archive; class 0 and folders (class 3) are
    // erased. Numbers passed over still count, so the progress ends at packageCount.
    if (packageClass == 3 || packageClass == 0) {
      store->erasePackage(number);
      work_.cancelOrPauseCheckpoint();
    }
    if (work_.status) work_.status->incrementProgress();
  }
}

// Data parts come first, then shared data, then metadata, so the file, folder and session records
// are written once the slice's data is in.
void SliceRestoration::restoreSlice(GroupRun& run, const Slice::Ref& slice) {
  const std::string range = lowerCase(run.group.readableDownstreamSlices());
  const auto& index = work_.repository->packageIndex();
  // Data parts: lists, and the data the archive does not hold as data.
  auto wanted = BigPackageSet::make();
  for (const auto& part : slice->dataParts()) {
    // Lists are wanted whatever the index says, so one the archive still has is compared with the
    // slice's copy.
    if (auto lists = part->packageSetForType(kPackageTypeList)) wanted->unionSet(lists.get());
    if (auto data = part->packageSetForType(kPackageTypeData)) {
      for (uint32_t number : data->allPackages()) {
        // A data number of class 1 is already held and is not read again. One of class 4 is
        // fetched and written; one of class 2, say, is fetched too, and restoredRawEnvelope then
        // throws on the conflict.
        if (index->classOfPackage(number) != 1) wanted->addPackage(number);
      }
    }
  }
  setTask("Restoring data from " + range, wanted->packageCount());
  const auto dataParts = slice->dataParts();
  work_.container->processEnvelopeBatchesOfSlice(slice, &dataParts, wanted.get(), batchRestorer());

  if (auto shared = slice->sharedPackageSet()) {
    auto missing = BigPackageSet::make();
    for (uint32_t number : shared->allPackages()) {
      // Here being in use is enough, whatever the class. If 8 is assigned and 9 is not, only 9 is
      // sought, and in all slices of the state, since another slice may hold it.
      if (!index->isAssigned(number)) missing->addPackage(number);
    }
    if (missing->hasPackages()) {
      setTask("Restoring shared data from " + range, missing->packageCount());
      work_.container->processEnvelopeBatchesInSlices(work_.state->slices(), missing.get(), batchRestorer());
    }
  }

  setTask("Restoring " + range, 0);
  // Filled by the session record and kept across batches. restoreFolder throws while it is null,
  // so the session has to be handed over before the folders.
  LayerSessionRef layer;
  const auto metaParts = slice->metaParts();
  work_.container->processEnvelopeBatchesOfSlice(
      slice, &metaParts, nullptr, [&](int type, const std::vector<uint32_t>& numbers, const Envelopes& envelopes) {
        Records records = decodeBatch(*decoder_, type, numbers, envelopes);
        for (size_t i = 0; i < records.size(); ++i) restoreMetadataRecord(layer, *envelopes[i], records[i]);
        work_.cancelOrPauseCheckpoint();
      });
  if (!layer) {
    throw KLException(KLException::Data, "restored slice has no session record")
        .setFlag(".SliceBad")
        .setDecimalDetail(long(slice->sessionNumber()), "session");
  }
  // The complete set, not just what was written: records the archive held already belong to the
  // layer too.
  layer->setPackageReferences(slice->completePackageSet()->copyBig());
  run.restoredLayers.push_back(layer);
}

void SliceRestoration::setTask(const std::string& task, uint64_t count) {
  if (!work_.status) return;
  work_.status->setTaskDescription(task);
  work_.status->setProgressMinMax(0, int64_t(count));
}

StackContainer::EnvelopeBatchBlock SliceRestoration::batchRestorer() {
  return [this](int type, const std::vector<uint32_t>& numbers, const Envelopes& envelopes) {
    // The whole batch is decoded before its first write, so one bad record keeps its batch out of
    // the archive.
    Records records = decodeBatch(*decoder_, type, numbers, envelopes);
    for (size_t i = 0; i < records.size(); ++i) {
      if (type == kPackageTypeData) {
        restoreData(*records[i], *envelopes[i]);
      } else {
        restoredRawEnvelope(*envelopes[i], *records[i]);
      }
      countRecord(*envelopes[i]);
    }
    work_.cancelOrPauseCheckpoint();
  };
}

void SliceRestoration::countRecord(const SourceEnvelope& envelope) {
  if (!work_.status) return;
  work_.status->incrementProgress();
  work_.status->advanceByteCount(int64_t(envelope.physicalLength()));
}

void SliceRestoration::restoreMetadataRecord(LayerSessionRef& layer, SourceEnvelope& envelope,
                                             const std::shared_ptr<ContentPackage>& record) {
  switch (record->type()) {
    case kPackageTypeSession: {
      // False means the archive already has an equal record. Other types pass then, but a session
      // must be new, as a layer is made from it below.
      if (!restoredRawEnvelope(envelope, *record)) {
        throw sliceBad("restored session package conflicts with existing package", *record);
      }
      auto session = std::dynamic_pointer_cast<SessionPackage>(record);
      if (!session) throw sliceBad("unexpected package type", *record);
      const auto& store = work_.repository->packageStore();
      // The last session only rises: from 7, restoring session 5 leaves 7, and session 9 makes it
      // 9.
      if (session->sessionID().number() > store->legacyLastSession()) store->setLegacyLastSession(session->sessionID().number());
      layer = LayerSession::makeWithSessionInfo(session);
      layer->setSessionPackageNumber(record->number());
      countRecord(envelope);
      return;
    }
    case kPackageTypeDirectory:
      restoreFolder(layer, envelope, record);
      return;
    case kPackageTypeFile:
      restoreItemPackage(*record, envelope);
      return;
    case kPackageTypeData:
      restoreData(*record, envelope);
      return;
    case kPackageTypeList:
      // Lists of sessions and folders lie only here; the erase took the archive's copies.
      restoredRawEnvelope(envelope, *record);
      return;
    default:
      return;
  }
}

void SliceRestoration::restoreFolder(const LayerSessionRef& layer, SourceEnvelope& envelope,
                                     const std::shared_ptr<ContentPackage>& record) {
  auto folder = std::dynamic_pointer_cast<DirectoryPackage>(record);
  if (!layer || !folder) throw sliceBad("restored folder before its session", *record);
  auto session = layer->sessionPackage();
  const auto& identifier = folder->directory();
  // Without a session package, identifier or volume the folder is not entered in the layer, but
  // its record is still checked and written.
  if (session && identifier && identifier->volumeID()) {
    auto client = session->clientForSerialNumber(identifier->volumeID()->clientSerialNumber());
    layer->insertDirectoryIdentifier(*identifier, record->number(), client, false);
  }
  const auto& index = work_.repository->packageIndex();
  auto checkInherited = [&](const std::shared_ptr<PackageNumberSet>& set, int a, int b, const char* reason) {
    if (!set) return;
    for (uint32_t number : set->allPackages()) {
      const int packageClass = index->classOfPackage(number);
      // Both calls pass 4 as b, so a reference to a record not restored yet is accepted. In the
      // file set, class 2 or 4 passes, while number 30 of class 3 throws with ref 30.
      if (packageClass != a && packageClass != b) {
        throw sliceBad(reason, *record).setDecimalDetail(long(number), "ref");
      }
    }
  };
  checkInherited(folder->inheritedFileSet(), 2, 4, "restored folder refers to inherited file record that isn't a file");
  checkInherited(folder->inheritedDirectorySet(), 3, 4,
                 "restored folder refers to inherited folder record that isn't a folder");
  // Comes last, so that a folder with a wrong reference is not written to the archive.
  restoreItemPackage(*record, envelope);
}

// Puts a record into the archive under its own number, in the envelope it came in. True means it
// was written here, false that an equal record was there already; a different record or class
// throws. Callers add hash entries and names on true alone.
bool SliceRestoration::restoredRawEnvelope(SourceEnvelope& envelope, const ContentPackage& record) {
  const auto& index = work_.repository->packageIndex();
  const uint32_t number = record.number();
  const int packageClass = index->classOfPackage(number);
  if (packageClass == kUnassignedClass) {
    auto copy = std::make_shared<SourceEnvelopeClone>(
        std::static_pointer_cast<SourceEnvelope>(envelope.shared_from_this()));
    // The room is sized by the clone, which is what the sink writes; index and sink must get the
    // same position.
    const int64_t position = work_.repository->fillMap()->allocateBestFit(int64_t(copy->physicalLength()));
    index->recordPackage(number, uint64_t(position), record.indexClass());
    work_.repository->packageStore()->packageSink()->writeEnvelope(*copy, uint64_t(position));
    return true;
  }
  if (packageClass == int(record.indexClass())) {
    auto existing = work_.repository->packageStore()->package(number);
    if (!existing->isEqual(record)) throw sliceBad("restored package conflicts with existing package", record);
    return false;
  }
  throw sliceBad("restored package index class conflicts with existing package", record);
}

void SliceRestoration::restoreData(const ContentPackage& record, SourceEnvelope& envelope) {
  if (!restoredRawEnvelope(envelope, record)) return;
  const auto* data = dynamic_cast<const DataPackage*>(&record);
  const auto& hash = work_.repository->dataHash();
  if (!data || !hash) return;
  const uint64_t checksum = data->checksum();
  auto transaction = hash->startTransaction(checksum);
  // Runs past the entries found under this checksum before adding one. The matches are not used:
  // the record keeps its own number even beside another with the same checksum.
  while (transaction->next()) {
  }
  transaction->addEntry(checksum, record.number());
}

void SliceRestoration::restoreItemPackage(const ContentPackage& record, SourceEnvelope& envelope) {
  if (!restoredRawEnvelope(envelope, record)) return;
  const auto* item = dynamic_cast<const ItemPackage*>(&record);
  const auto& names = work_.repository->packageDisplayNames();
  if (item && names) names->addPackage(record.number(), item->name(), item->displayName());
}

void SliceRestoration::placeLayers(GroupRun& run) {
  const auto& layers = work_.repository->layerSet();
  const auto& upstream = run.group.upstreamSlices();
  if (upstream.empty()) {
    for (const auto& layer : run.restoredLayers) layers->addNewLayer(layer);
    return;
  }
  const size_t first = layers->indexOfLayerForSession(upstream.front()->sessionNumber());
  const size_t last = layers->indexOfLayerForSession(upstream.back()->sessionNumber());
  // The range includes both ends: upstream layers at 2 to 4 give 4 - 2 + 1 = 3 replaced, however
  // many were restored. The upstream slices must be in the set's order, or last - first would wrap
  // around as unsigned.
  layers->replaceLayersInRange(first, last - first + 1, run.restoredLayers);
}

}  // namespace kavrell
