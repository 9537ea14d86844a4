// ContentPackage: the base of every record read back from the archive.
// ContentPackageInfo: what both sides of a record (read and being written) answer.
//
// A record is decoded by decodePackageFromEnvelope (or decodePackageFromReader): it
// reads version and type, makes an object of the reader class registered for the
// type, sets its version and package source, and lets its initWithReader() chain read
// number, flags (entering the encoded segment when flag bit 0 is set) and the body.
//
// Reader classes are chosen through a registration table. The table starts with the
// reader classes of this library (standardRecordReaders(), which names each of them,
// so the linker keeps them wherever the decoder is linked); other libraries add theirs
// with registerReaderClass(type, factory), called explicitly from code the program
// runs. A static registration object (ContentPackageReaderRegistration) alone in a
// .cpp is not enough in a static library: the linker drops object files nobody
// refers to.
//
// Ownership and threads: records are held by shared_ptr; a record is decoded by one
// thread and then only read, so it may be shared. The registration table is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "repository/io/ReadableContent.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

class ByteStreamReader;
class SourceEnvelope;
class PackageSource;

class ContentPackageInfo {
 public:
  virtual ~ContentPackageInfo() = default;
  virtual uint8_t version() const = 0;
  virtual uint8_t type() const = 0;
  // The package index's class of the record: the table of RecordFormat.h by type.
  virtual uint8_t indexClass() const { return indexClassForPackageType(type()); }
  virtual uint32_t number() const = 0;
  virtual uint16_t flags() const = 0;
  // True when every bit of mask is set (so a mask of 0 is true).
  bool hasFlags(uint16_t mask) const { return (flags() & mask) == mask; }
  // True when any bit of mask is set (so a mask of 0 is false).
  bool hasAnyFlags(uint16_t mask) const { return (flags() & mask) != 0; }
};

class ContentPackage : public ContentPackageInfo,
                       public ReadableContent,
                       public std::enable_shared_from_this<ContentPackage> {
 public:
  // Makes an empty object of a reader class, ready for its initWithReader().
  using ReaderClass = std::function<std::shared_ptr<ContentPackage>()>;

  ContentPackage() = default;
  ContentPackage(const ContentPackage&) = delete;
  ContentPackage& operator=(const ContentPackage&) = delete;
  ~ContentPackage() override = default;

  // Reads number (u32) and flags (u16) and, when flag bit 0 is set, enters the encoded
  // segment. Every reader class overrides it and calls its superclass first. When the
  // reader's decoder requires encrypted segments (an encrypted archive), a body that
  // is not an encrypted segment raises "Data" ".DataBad".
  virtual void initWithReader(ByteStreamReader& reader);

  const std::shared_ptr<PackageSource>& packageSource() const { return packageSource_; }
  void setPackageSource(std::shared_ptr<PackageSource> source) { packageSource_ = std::move(source); }
  uint8_t version() const override { return version_; }
  void setVersion(uint8_t version) { version_ = version; }
  uint8_t type() const override { return kPackageTypeNone; }
  uint32_t number() const override { return number_; }
  uint16_t flags() const override { return flags_; }

  // The same object, or another record with the same number; subclasses narrow it.
  virtual bool isEqual(const ContentPackage& other) const;
  // The number times 2.
  virtual uint64_t hash() const { return uint64_t(number_) * 2; }

  // The object a reader class answers in its own place (a legacy form read by another
  // class); null when the record answers itself.
  const std::shared_ptr<ContentPackage>& substitute() const { return substitute_; }

  // Decodes the record held by a data envelope, reading it with the segment decoder of
  // the envelope's source. Raises "Data" "invalid package type" (".DataBad") for a type
  // without a reader class, and the reader's failures for a short or damaged record,
  // with the package type and, once read, the package number.
  static std::shared_ptr<ContentPackage> decodePackageFromEnvelope(SourceEnvelope& envelope,
                                                                   std::shared_ptr<PackageSource> packageSource);
  // The same over a reader positioned at the record header.
  static std::shared_ptr<ContentPackage> decodePackageFromReader(ByteStreamReader& reader,
                                                                 std::shared_ptr<PackageSource> packageSource);

  // Registers (or replaces) the reader class of a record type 1-6; an empty function
  // removes it.
  static void registerReaderClass(uint8_t type, ReaderClass make);
  // The reader class of a type, or an empty function.
  static ReaderClass readerClassForType(uint8_t type);

 protected:
  // Used by a reader class that answers another object for this record.
  void substituteWith(std::shared_ptr<ContentPackage> replacement) { substitute_ = std::move(replacement); }
  // Used by such a replacement to take over the header its stand-in has read.
  void takeHeaderOf(const ContentPackage& other) {
    number_ = other.number_, flags_ = other.flags_, version_ = other.version_;
    packageSource_ = other.packageSource_;
  }

 private:
  uint32_t number_ = 0;
  uint16_t flags_ = 0;
  uint8_t version_ = 0;
  std::shared_ptr<PackageSource> packageSource_;
  std::shared_ptr<ContentPackage> substitute_;
};

// The reader classes of the record types defined in this library (data, list, ...),
// with which the reader table starts. Defined in StandardRecordReaders.cpp.
std::vector<std::pair<uint8_t, ContentPackage::ReaderClass>> standardRecordReaders();

// Registers a reader class when constructed; meant as a static object in the reader
// class's .cpp:  static const ContentPackageReaderRegistration registration(2, [] {
//   return std::make_shared<ListPackage>(); });
struct ContentPackageReaderRegistration {
  ContentPackageReaderRegistration(uint8_t type, ContentPackage::ReaderClass make) {
    ContentPackage::registerReaderClass(type, std::move(make));
  }
};

}  // namespace kavrell
