#include "commands/ArchiveReencoder.h"

#include <unistd.h>

#include <cerrno>
#include <map>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "platform/Uuid.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/EncryptionCoder.h"
#include "repository/io/Envelope.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/ReencodePackageJob.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

KLException notOpen(const char* what) {
  return KLException(KLException::Bug, std::string("archive not open for re-encoding: ") + what);
}

}  // namespace

ArchiveReencoder::ArchiveReencoder(RepositoryPackage::Ref package, Direction direction,
                                   std::function<void()> checkpoint, std::shared_ptr<CommandStatus> status)
    : package_(std::move(package)),
      direction_(direction),
      checkpoint_(std::move(checkpoint)),
      status_(std::move(status)) {}

ArchiveReencoder::~ArchiveReencoder() = default;

void ArchiveReencoder::reencode(const std::string* password) {
  if (!package_->packageStore() || !package_->packageStore()->open()) throw notOpen("data file");
  if (!package_->packageIndex() || !package_->fillMap()) throw notOpen("indexes");
  // Both name indexes are read with the archive's own coder before it changes.
  for (auto names : {package_->packageNames(), std::static_pointer_cast<PackageNames>(package_->packageDisplayNames())})
    if (names) names->waitUntilNamesRead();
  prepareKeys(password);
  reencodeRecords();
  reencodeNames();
  // The security file that names the new encoding is renamed into place as a scribble;
  // the records it describes reach the disk first.
  package_->packageStore()->content()->flush();
  markSecurity();
}

// ---- Keys ----

void ArchiveReencoder::prepareKeys(const std::string* password) {
  auto security = package_->security();
  const std::shared_ptr<SecurityInfo>& info = security->info();
  const CompressionProfile* profile = &package_->byteStreamCompressionProfile();
  if (direction_ == Direction::Encrypt) {
    if (info->usesEncryption()) throw KLException(KLException::Security, "archive is already encrypted");
    // A fresh identifier names a fresh key file: one left behind by a killed encrypt
    // never belongs to the archive, which stays plain until this commit is promoted.
    info->setSecurityUUID(Uuid::generate().text());
    newKeyFile_ = info->encryptKeyFilePath();
    security->installEncryptionKeyWithLength(kKeyBits, password);
    key_ = security->encryptKey();
    recordCoder_ = std::make_shared<ReencryptionCoder>(key_, nullptr, profile);
    nameCoder_ = std::make_shared<EncryptionCoder>(key_, profile);
  } else {
    if (!info->usesEncryption()) throw KLException(KLException::Security, "archive is not encrypted");
    key_ = security->encryptKey();
    recordCoder_ = std::make_shared<ReencryptionCoder>(nullptr, key_, profile);
    nameCoder_ = std::make_shared<ByteStreamCoder>(profile);
  }
  package_->packageStore()->setByteStreamCoder(recordCoder_);
}

void ArchiveReencoder::discardNewKey() {
  if (!newKeyFile_) return;
  if (::unlink(newKeyFile_->c_str()) != 0 && errno != ENOENT)
    Logr::log(kLogWarning, KLException::errnoWithName(KLException::IO, "cannot delete item").setStrPath(*newKeyFile_));
  newKeyFile_.reset();
}

// ---- Records ----

// Every envelope from the first record to the recorded end, in file order, stepping over
// the holes of the free-space map (freed records may still sit in them). The new copies
// go behind the recorded end, never into space the pass has still to read.
void ArchiveReencoder::reencodeRecords() {
  auto store = package_->packageStore();
  auto fillMap = package_->fillMap();
  fillMap->setForceAppend(true);
  fillMap->setZeroEveryFill(true);
  std::map<uint64_t, uint64_t> holes;
  fillMap->forEachHole(
      [&](const EmptyRangeRecord& hole) { holes.emplace(uint64_t(hole.position), uint64_t(hole.length())); });

  const uint64_t start = uint64_t(store->positionOfContent());
  const uint64_t end = uint64_t(store->recordedFileLength());
  if (status_) {
    status_->setTaskDescription("Translating data");
    status_->setProgressMinMax(int64_t(start), int64_t(end));
  }
  EnvelopeSourceRef source = store->packageSource()->envelopeSource();
  auto queue = DispatchQueue::concurrent("command.encrypt.transcode");
  DispatchGroup transcoding;
  std::vector<std::shared_ptr<ReencodePackageJob>> batch;
  batch.reserve(kBatchSize);
  try {
    uint64_t position = start;
    while (position < end) {
      if (checkpoint_) checkpoint_();
      if (auto hole = holes.find(position); hole != holes.end()) {
        position += hole->second;
        continue;
      }
      auto job = std::make_shared<ReencodePackageJob>(position, source, store->packageSink());
      EnvelopeRef envelope = job->envelope();
      if (!envelope) throw job->exception().value_or(KLException(KLException::Data, "envelope not read"));
      if (envelope->physicalLength() == 0)
        throw KLException(KLException::Data, "envelope of no length").setFilePosition(position).setFlag(".DataBad");
      if (envelope->hasContent()) {
        transcoding.async(queue, [job] { job->transcode(); });
        batch.push_back(job);
        if (batch.size() >= kBatchSize) writeBatch(batch);
        if (status_) {
          status_->setByteCount(int64_t(position - start));
          status_->setProgressLongLong(int64_t(position));
        }
      }
      position += envelope->physicalLength();
    }
    writeBatch(batch);
  } catch (...) {
    transcoding.wait();
    throw;
  }
  transcoding.wait();
}

void ArchiveReencoder::writeBatch(std::vector<std::shared_ptr<ReencodePackageJob>>& batch) {
  for (auto& job : batch) {
    job->transcode();
    if (auto failure = job->exception()) throw *failure;
    moveRecord(*job);
  }
  batch.clear();
}

// The new envelope is written at the end of the data file and the index re-pointed; the
// old extent becomes a hole once this action commits. An envelope the index does not
// place there is no record of the archive (an old copy): it is freed, not copied on.
void ArchiveReencoder::moveRecord(ReencodePackageJob& job) {
  auto store = package_->packageStore();
  auto index = package_->packageIndex();
  auto fillMap = package_->fillMap();
  const uint32_t number = job.packageNumber();
  const uint64_t oldPosition = job.originalPosition();
  const uint64_t oldLength = job.originalLength();
  if (index->isAssigned(number) && index->positionOfPackage(number) == oldPosition) {
    SinkEnvelopeRef envelope = job.newEnvelope();
    const uint64_t length = envelope->physicalLength();
    const uint64_t position = uint64_t(fillMap->allocateBestFit(int64_t(length)));
    store->packageSink()->writeEnvelope(*envelope, position);
    index->relocatePackage(number, position);
  } else {
    Logr::debugFormat("%s frees an envelope no index entry places: record %u at %llu", "reencodeRecords", number,
                      (unsigned long long)oldPosition);
  }
  fillMap->makeHoleAt(int64_t(oldPosition), int64_t(oldLength), PackageSink::kFreedHoleFlags);
}

// ---- Names and security ----

void ArchiveReencoder::reencodeNames() {
  for (auto names : {package_->packageNames(), std::static_pointer_cast<PackageNames>(package_->packageDisplayNames())}) {
    if (!names || !names->open()) continue;
    names->setByteStreamCoder(nameCoder_);
    // Rewritten whole at the commit, whether or not a name changed.
    names->setDirty(true);
  }
}

void ArchiveReencoder::markSecurity() {
  auto security = package_->security();
  if (direction_ == Direction::Encrypt) {
    // Goes into the same commit as the records and names it describes, never before.
    security->info()->setAllDataEncrypted(true);
    return;
  }
  // The key file is deleted only once the plain security file has been promoted; the
  // identifier goes too, so a key file a kill leaves behind names no archive.
  security->removeEncryptionKey();
  security->info()->setSecurityUUID(std::nullopt);
  security->info()->setEncryptionRemoved();
}

void ArchiveReencoder::zeroFreeSpace(RepositoryPackage& package) {
  auto fillMap = package.fillMap();
  if (!fillMap || !fillMap->open()) throw notOpen("free-space map");
  fillMap->setZeroEveryFill(true);
  fillMap->setDirty(true);
}

}  // namespace kavrell
