// RepositoryPackage: the de-duplicating write of one data block. A checksum match in the
// data hash is only a candidate: the candidate record is read and its bytes compared
// before it is reused.
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/DataHash.h"
#include "repository/package/DataPackage.h"
#include "repository/package/HashTransaction.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RollingChecksum.h"

namespace kavrell {

namespace {

// A candidate whose record is damaged (or that the index no longer places) is no match:
// the block is stored afresh, and verification reports the damaged record. Failures of
// the device itself still stop the write.
bool isDamagedRecord(const KLException& e) {
  return e.hasFlag(".DataBad") || e.hasFlag(".IndexBad");
}

// The number of the first candidate whose stored bytes equal the block, else 0.
uint32_t findEqualRecord(HashTransaction& transaction, PackageSource& source, const uint8_t* bytes, size_t length) {
  while (const HashTransaction::Entry* candidate = transaction.next()) {
    uint32_t number = candidate->package;
    // The hash keeps numbers the action has since erased: no longer assigned, no match.
    if (auto locations = source.packageLocations(); locations && locations->positionOfPackage(number) == 0) continue;
    std::shared_ptr<DataPackage> record;
    try {
      record = std::dynamic_pointer_cast<DataPackage>(source.package(number, kPackageTypeData));
    } catch (const KLException& e) {
      if (!isDamagedRecord(e)) throw;
      LogLine line = Logr::log(kLogCaution, "Stored data block cannot be read; a new copy is written");
      KLException noted(e);
      if (!noted.details().count("PkgNumber")) noted.setPackageNumber(number);
      Logr::log(kLogCaution, line, noted);
      continue;
    }
    if (record && record->equalsData(bytes, length)) return number;
  }
  return 0;
}

}  // namespace

uint32_t RepositoryPackage::writeData(const uint8_t* bytes, size_t length, uint64_t* written) {
  if (!packageStore_ || !dataHash_)
    throw KLException(KLException::Bug, "archive is not open for writing data");
  auto sink = packageStore_->packageSink();
  auto source = packageStore_->packageSource();
  if (!sink || !source) throw KLException(KLException::Bug, "archive is not open for writing data");
  RollingChecksum rolling;
  uint64_t checksum = rolling.calculate(bytes, length);
  auto transaction = dataHash_->startTransaction(checksum);
  uint32_t number = 0;
  uint64_t bytesWritten = 0;
  try {
    number = findEqualRecord(*transaction, *source, bytes, length);
    if (number != 0) {
      transaction->foundMatch();
    } else {
      NewDataPackage record(sink->envelopeSink());
      record.setData(bytes, length);
      record.setAllFlagsTo(uint16_t(record.flags() | transaction->packageFlags()));
      bytesWritten = sink->writePackage(record);
      number = record.number();
      transaction->addEntry(checksum, number);
    }
  } catch (...) {
    transaction->cancel();
    throw;
  }
  // A new record was entered by writePackage; a reused one is referenced here.
  if (bytesWritten == 0) {
    if (auto references = sink->packageReferences()) references->addPackage(number);
  }
  if (written) *written = bytesWritten;
  return number;
}

}  // namespace kavrell
