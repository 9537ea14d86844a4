/*
 * Turns the bytes of one record into an object of the class its type byte selects. The envelope
 * entry point makes a content reader with the decoder of the envelope's source and passes it to
 * the reader entry point, which finds a factory in a process-wide table, lets the new object read
 * itself and adds the record's type and number to failures. The table has its own mutex, as
 * registration and lookup may run in different threads.
 */
#include "repository/package/ContentPackage.h"

#include <array>
#include <mutex>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

namespace {

struct ReaderClassTable {
  std::mutex lock;
  // Indexed directly by type, hence the extra slot for type 0; an unfilled slot holds an empty
  // function, which the decoder reports as an invalid type.
  std::array<ContentPackage::ReaderClass, kHighestPackageType + 1> classes;

  ReaderClassTable() {
    for (auto& [type, make] : standardRecordReaders()) classes[type] = std::move(make);
  }
};

ReaderClassTable& readerClassTable() {
  // Never destroyed: threads still at work while the process exits use it.
  static ReaderClassTable& table = *new ReaderClassTable;
  return table;
}

}  // namespace

void ContentPackage::initWithReader(ByteStreamReader& reader) {
  number_ = reader.readUInt32();
  flags_ = reader.readUInt16();
  if (flags_ & kPackageFlagEncodedSegment) {
    reader.beginEncodedSegment();
    return;
  }
  // In an encrypted archive every body is written encrypted, also an empty one or the
  // bare length of a zero run; a plain body was put there without the key.
  const auto& decoder = reader.byteStreamDecoder();
  if (decoder && decoder->requiresEncryptedSegments()) {
    throw KLException(KLException::Data, "record of an encrypted archive is not encrypted")
        .setPackageNumber(number_)
        .setFlag(".DataBad");
  }
}

bool ContentPackage::isEqual(const ContentPackage& other) const {
  return &other == this || other.number() == number();
}

void ContentPackage::registerReaderClass(uint8_t type, ReaderClass make) {
  if (type == kPackageTypeNone || type > kHighestPackageType) {
    throw KLException(KLException::Bug, "invalid package type").setPackageType(type);
  }
  ReaderClassTable& table = readerClassTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.classes[type] = std::move(make);
}

ContentPackage::ReaderClass ContentPackage::readerClassForType(uint8_t type) {
  if (type > kHighestPackageType) return {};
  ReaderClassTable& table = readerClassTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // The function is copied while the lock is held, so the caller runs its copy without the lock
  // even if another thread replaces the entry.
  return table.classes[type];
}

std::shared_ptr<ContentPackage> ContentPackage::decodePackageFromReader(ByteStreamReader& reader,
                                                                        std::shared_ptr<PackageSource> packageSource) {
  // Declared outside the try so the handler can tell how far reading got: it is still empty if the
  // type byte could not be read.
  std::optional<uint8_t> type;
  std::shared_ptr<ContentPackage> record;
  try {
    const uint8_t version = reader.readUInt8();
    type = reader.readUInt8();
    ReaderClass make = readerClassForType(*type);
    if (!make) {
      throw KLException(KLException::Data, "invalid package type").setPackageType(*type).setFlag(".DataBad");
    }
    record = make();
    if (!record) {
      throw KLException(KLException::Data, "invalid package type").setPackageType(*type).setFlag(".DataBad");
    }
    // Version and source are set before initWithReader() so that an overriding reader class can
    // use them while it reads.
    record->setVersion(version);
    record->setPackageSource(std::move(packageSource));
    record->initWithReader(reader);
  } catch (KLException& e) {
    if (type && !e.details().count("PkgType")) e.setPackageType(*type);
    // Number 0 counts as not yet read, and a number the exception already carries is kept.
    if (record && record->number() != 0 && !e.details().count("PkgNumber")) e.setPackageNumber(record->number());
    throw;
  }
  if (record->substitute()) return record->substitute();
  return record;
}

std::shared_ptr<ContentPackage> ContentPackage::decodePackageFromEnvelope(SourceEnvelope& envelope,
                                                                          std::shared_ptr<PackageSource> packageSource) {
  std::shared_ptr<ByteStreamCoder> decoder;
  if (envelope.source()) decoder = envelope.source()->byteStreamDecoder();
  std::shared_ptr<ContentReader> reader = envelope.contentReaderWithDecoder(decoder);
  // Passed as a copy, because the next call moves the pointer away.
  reader->setPackageSource(packageSource);
  std::shared_ptr<ContentPackage> record = decodePackageFromReader(*reader, std::move(packageSource));
  reader->close();
  return record;
}

}  // namespace kavrell
