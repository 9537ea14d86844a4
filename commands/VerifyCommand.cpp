// VerifyCommand: the checks of each record during the scan, of the data hash, of the
// package index and of the layers.
#include "commands/VerifyCommand.h"

#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "foundation/KLException.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/RecordFormat.h"
#include "status/IndexCommandStatus.h"

namespace kavrell {

namespace {

KLException indexProblem(const std::string& reason) {
  return KLException(KLException::Data, reason).setFlag(".IndexBad");
}

}  // namespace

std::shared_ptr<VerifyCommand> VerifyCommand::make() { return std::make_shared<VerifyCommand>(Private{}); }

void VerifyCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

void VerifyCommand::cancelCheckpoint() {
  try {
    DiagnosticCommand::cancelCheckpoint();
  } catch (KLException& cancel) {
    cancel.setFlag(".Null");
    throw;
  }
}

void VerifyCommand::prepare() {
  DiagnosticCommand::prepare();
  setDiagStatus(IndexCommandStatus::make(statusMonitor(), "Verifying"));
  readUnhashedPackages();
}

void VerifyCommand::readUnhashedPackages() {
  unhashedPackages_.clear();
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) return;
  const int64_t count = hash->unhashedPackageCount();
  if (count <= 0) return;
  hash->processUnhashedEntries({0, uint64_t(count)}, [&](uint32_t number, uint64_t, uint64_t) {
    if (!unhashedPackages_.insert(number).second) {
      throw indexProblem("unhashed package index contains duplicate package number").setPackageNumber(number);
    }
    return false;
  });
}

void VerifyCommand::scanEncounteredContentPackage(ContentPackage& record) {
  DiagnosticCommand::scanEncounteredContentPackage(record);
  auto index = repository()->packageIndex();
  const uint64_t expected = index->positionOfPackage(record.number());
  if (expected != envelopePosition()) {
    throw indexProblem("recorded package position incorrect")
        .setPackageNumber(record.number())
        .setPackageType(record.type())
        .setLongLongDetail(int64_t(expected), "Expected");
  }
  const int recorded = index->classOfPackage(record.number());
  if (recorded != record.indexClass()) {
    throw indexProblem("recorded package class incorrect")
        .setPackageNumber(record.number())
        .setPackageType(record.type())
        .setClass(PackageClassName(record.indexClass()))
        .setExpected(PlistValue(PackageClassName(recorded)));
  }
}

void VerifyCommand::scanEncounteredDataPackage(DataPackage& record) {
  const bool listed = unhashedPackages_.count(record.number()) != 0;
  const bool pending = record.hasFlags(kDataFlagHashPending);
  if (listed && !pending) throw indexProblem("unhashed index refers to regular data").setPackageNumber(record.number());
  if (pending && !listed) {
    throw indexProblem("unhashed data package missing from index").setPackageNumber(record.number());
  }
  DiagnosticCommand::scanEncounteredDataPackage(record);
}

void VerifyCommand::addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) {
  auto transaction = hash.startTransaction(checksum);
  while (const auto* entry = transaction->next()) {
    if (entry->package == number) {
      transaction->foundMatch();
      return;
    }
  }
  transaction->notFound();
  throw indexProblem("data package checksum not in hash")
      .setPackageNumber(number)
      .setLongLongHexDetail(checksum, "Checksum");
}

void VerifyCommand::processHash() {
  auto hash = repository()->dataHash();
  if (!hash || !hash->open()) return;
  uint64_t entries = hash->countEntries();
  for (uint32_t index = 0; index < hash->cacheCount(); ++index) {
    if (hash->readCacheEntryAtIndex(index).package != 0) ++entries;
  }
  const uint64_t expected = dataBlockCount() - unhashedPackages_.size();
  if (entries != expected) {
    throw indexProblem("incorrect number of entries in hash")
        .setLongLongDetail(int64_t(entries), "Count")
        .setLongLongDetail(int64_t(expected), "Expected");
  }
}

void VerifyCommand::processPackageIndex() {
  const uint64_t inIndex = repository()->packageIndex()->countPackages();
  if (inIndex != packageCount()) {
    throw indexProblem("incorrect package count in index")
        .setLongLongDetail(int64_t(inIndex), "Count")
        .setLongLongDetail(int64_t(packageCount()), "Expected");
  }
}

void VerifyCommand::buildSessions() {
  uint64_t layers = 0;
  for (const auto& [session, info] : sessionInfo()) {
    if (info.sessionPackageNumber != 0 && info.directoryCount == 0) {
      throw indexProblem("layer has no directories")
          .setDecimalDetail(long(info.sessionPackageNumber), "Session")
          .setDecimalDetail(long(session), "Session ID");
    }
    if (info.sessionPackageNumber == 0) {
      throw indexProblem("directory belongs to non-existent layer")
          .setDecimalDetail(long(info.firstDirectory), "First Directory")
          .setDecimalDetail(long(session), "Session ID");
    }
    ++layers;
  }
  const uint64_t stored = repository()->layerSet()->count();
  if (stored != layers) {
    throw indexProblem("incorrect number of layers in catalog")
        .setLongLongDetail(int64_t(stored), "Count")
        .setLongLongDetail(int64_t(layers), "Expected");
  }
}

void VerifyCommand::processSessions() {
  const auto layers = repository()->layerSet()->layers();
  for (size_t i = 0; i < layers.size(); ++i) {
    auto found = sessionInfo().find(layers[i]->sessionNumber());
    const uint32_t rebuilt = found == sessionInfo().end() ? 0 : found->second.sessionPackageNumber;
    if (rebuilt != layers[i]->sessionPackageNumber()) {
      throw indexProblem("incorrect session number in layer")
          .setDecimalDetail(long(layers[i]->sessionNumber()), "Layer")
          .setDecimalDetail(long(rebuilt), "Session")
          .setDecimalDetail(long(i), "Expected");
    }
  }
}

}  // namespace kavrell
