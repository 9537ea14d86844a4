/*
 * Carries one extended attribute between the file system, the item's record and the data records
 * that hold large values. Listing builds attributes with their values in memory; storeForPackage
 * cuts a value into data records and keeps a writer list of their numbers; a record read back
 * yields either the value or a reader list, which readFromStore joins into a value. Salad decides
 * what goes into the record: the list if there is one, else the value. Methods take a snapshot
 * through fields() and do their work without the lock, taking it again only to put a result in
 * place.
 */
#include "catalog/metadata/ExtendedAttribute.h"

#include <cerrno>
#include <functional>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "catalog/metadata/ForkDataList.h"
#include "platform/ExtendedAttributes.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"
#include "repository/sets/ClonedPackageList.h"
#include "repository/package/DataPackage.h"
#include "repository/package/ListPackage.h"
#include "repository/sets/NewPackageList.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// ENOSYS covers a kernel without the calls. These errors mean that attributes cannot exist here,
// which the listing keeps apart from a failure on one item.
bool notSupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// A package list read inside the record, handed out by the value coding's object reader.
struct PackageListObject : ReadableContent {
  std::shared_ptr<const PackageList> list;
};

// A reader list written again as it stands: its count, flags and data bytes (the form
// an unchanged copy of the list also writes).
class StoredListContent : public WritableContent {
 public:
  explicit StoredListContent(const PackageList& list) : list_(list) {}
  uint64_t sizeEstimate() const override { return 4 + list_.dataLength(); }
  void assembleContents(ByteStreamWriter& writer) override {
    const size_t length = list_.dataLength();
    // The count field counts numbers for a raw list, four bytes each, but data bytes for the other
    // codings. A raw list of 12 bytes writes count 3, while a delta-coded list of 6 bytes writes
    // count 6.
    const size_t count = list_.compressionType() == PackageList::kRawCompression ? length / 4 : length;
    uint16_t flags = uint16_t(list_.compressionType() << PackageList::kCompressionShift);
    if (list_.listOfLists()) flags |= PackageList::kListOfListsFlag;
    writer.writeUInt16(uint16_t(count));
    writer.writeUInt16(flags);
    if (length) writer.writeBytes(list_.rawData(), length);
  }

 private:
  const PackageList& list_;
};

LogLine problemLineOf(const ExtendedAttribute::ProblemLineSource& source) { return source ? source() : nullptr; }

}  // namespace

// The record's value salad, over a copy of the attribute's fields: whether the value
// is written depends on whether there is a list.
struct ExtendedAttribute::Salad {
  // The salad passes objects as untyped pointers, so the casts hold only while the recipe is used
  // with Fields and nothing else.
  static Fields& of(void* object) { return *static_cast<Fields*>(object); }
  static const Fields& of(const void* object) { return *static_cast<const Fields*>(object); }
  // Both ingredients get the whole Fields and not one member, because whether the value is written
  // depends on the list pointers next to it.
  static void* locate(void* object) { return object; }
  static bool hasList(const Fields& f) { return f.readerList || f.writerList; }

  // Ingredient 1: the value, written only while there is no list.
  static bool valueIsZero(const void* object) {
    const auto& f = of(object);
    // Zero here means left out of the record. An empty value is not zero, since its pointer is
    // set; a value with a list is, even while its bytes are in memory.
    return hasList(f) || !f.data;
  }
  static void writeValue(ByteStreamWriter& writer, const void* object) {
    static const uint8_t noBytes = 0;  // an empty value is written as length 0, not as nil
    const Value& value = *of(object).data;
    writer.writeData(value.empty() ? &noBytes : value.data(), value.size());
  }
  static void readValue(ByteStreamReader& reader, void* object) {
    std::optional<PlistData> value = reader.readData();
    // A nil value becomes a null pointer and a value of length 0 an empty vector, so the two stay
    // distinct after reading.
    of(object).data = value ? std::make_shared<const Value>(std::move(*value)) : nullptr;
  }
  static uint64_t estimateValue(const void* object) {
    const auto& f = of(object);
    // A stored value is not written (the list is): it takes no room in the record.
    return f.data && !hasList(f) ? DataValueSizeEstimate(f.data->size()) : kByteStreamLengthBytes;
  }

  // Ingredient 2: the package list as an object.
  static bool listIsZero(const void* object) { return !hasList(of(object)); }
  static void writeList(ByteStreamWriter& writer, const void* object) {
    const auto& f = of(object);
    // The two lists are not set together: storeForPackage drops the reader list when it puts its
    // writer list in place, and the copies carry just one of them.
    if (f.writerList) return writer.writeObject(f.writerList.get());
    StoredListContent stored(*f.readerList);
    writer.writeObject(&stored);
  }
  static void readList(ByteStreamReader& reader, void* object) {
    // The fetcher of the reader goes into the list, so that a list of lists can reach its child
    // lists later. A list read without one is given a source in readFromStore.
    static const ReadableClass listClass{"PackageList", [](ByteStreamReader& in) -> std::shared_ptr<ReadableContent> {
                                           auto holder = std::make_shared<PackageListObject>();
                                           holder->list = PackageList::makeWithReader(in, packageFetcherOfReader(in));
                                           return holder;
                                         }};
    // The static cast holds because listClass makes nothing but PackageListObject. Without a list
    // object the reader list becomes null.
    auto holder = std::static_pointer_cast<PackageListObject>(reader.readObjectOfReadableClass(listClass));
    of(object).readerList = holder ? holder->list : nullptr;
  }
  static uint64_t estimateList(const void* object) {
    const auto& f = of(object);
    if (f.writerList) return kByteStreamLengthBytes + f.writerList->sizeEstimate();
    // The 4 is the count and flags fields, two bytes each, and must stay in step with
    // StoredListContent.
    if (f.readerList) return kByteStreamLengthBytes + 4 + f.readerList->dataLength();
    return kByteStreamLengthBytes;
  }

  // The recipe keeps pointers to the two operation tables, so these are static as well.
  // Ingredients 1 and 2 are part of the stored format: changing a number makes existing records
  // unreadable.
  static const SaladRecipe<Fields>& recipe() {
    static constexpr SaladValueOps valueOps{&valueIsZero, &writeValue, &readValue, &estimateValue};
    static constexpr SaladValueOps listOps{&listIsZero, &writeList, &readList, &estimateList};
    static const SaladRecipe<Fields> recipe(
        "ExtendedAttribute",
        {SaladEntry{1, kValueData, &locate, 0, &valueOps}, SaladEntry{2, kValueObject, &locate, 0, &listOps}});
    return recipe;
  }
};

ExtendedAttribute::ExtendedAttribute(std::string name) : name_(std::move(name)) {}

ExtendedAttribute::ExtendedAttribute(std::string name, Value value) : name_(std::move(name)) {
  // The pointer is set even for an empty value, which therefore counts as a value and is written
  // with length 0.
  fields_.data = std::make_shared<const Value>(std::move(value));
}

ExtendedAttribute::ExtendedAttribute(std::string name, Fields fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

ExtendedAttribute::ExtendedAttribute(ByteStreamReader& reader) {
  std::optional<std::string> name = reader.readString();
  if (!name) throw ByteStreamDataBad("extended attribute without a name");
  name_ = std::move(*name);
  // The salad must end where its length says; a length that disagrees with the values
  // means the record is damaged.
  const uint64_t before = reader.remaining();
  // Asking for zero bytes leaves the reader where it is and gives the address of the salad's
  // length field. The declared length includes its own two bytes, so the count in before must also
  // start ahead of them.
  const uint8_t* lengthField = reader.referenceToBytes(0);
  reader.readValueSalad(fields_, Salad::recipe());
  const uint64_t consumed = before - reader.remaining();
  // Loaded after the salad has been read, when the two length bytes are known to lie within the
  // record.
  const uint16_t declared = loadBigEndian16(lengthField);
  if (consumed != declared) {
    throw ByteStreamDataBad("extended attribute value salad length disagrees with its values")
        .setDecimalDetail(declared, "Length")
        .setDecimalDetail(long(consumed), "Read");
  }
}

ExtendedAttribute::~ExtendedAttribute() = default;

ExtendedAttribute::Fields ExtendedAttribute::fields() const {
  // Copies three pointers, not the bytes behind them. The snapshot keeps value and lists alive
  // even if another thread replaces them meanwhile.
  std::lock_guard<std::mutex> guard(lock_);
  return fields_;
}

// ---- Listing ----

std::optional<ExtendedAttribute::Array> ExtendedAttribute::extendedAttributesOfItemWithPath(
    const std::string& path, bool readingData, uint32_t /*options: nothing extra to show on Linux*/,
    const ProblemLineSource& problemLine) {
  std::vector<std::string> names;
  if (int err = listExtendedAttributes(path, names)) {
    // The caller can tell nullopt (no support) from the empty array returned below for an item
    // whose listing failed.
    if (notSupported(err)) return std::nullopt;
    LogLine line = Logr::log(kLogCaution, problemLineOf(problemLine), "Unable to obtain extended attributes");
    Logr::log(kLogDetails, line, "API", PlistValue("listxattr"));
    Logr::log(kLogDetails, line, "path", PlistValue(path));
    Logr::log(kLogDetails, line, "errno", PlistValue(err));
    return Array();
  }
  Array attributes;
  attributes.reserve(names.size());
  for (auto& name : names) {
    // Skipped before its value is fetched, so the access ACL can neither be listed nor cause a log
    // line here.
    if (name == kAccessACLName) continue;
    Value value;
    if (readingData) {
      if (int err = getExtendedAttribute(path, name, value)) {
        LogLine line = Logr::log(kLogCaution, problemLineOf(problemLine), "Unable to read extended attribute data");
        Logr::log(kLogDetails, line, "path", PlistValue(path));
        Logr::log(kLogDetails, line, "xattr", PlistValue(name));
        Logr::log(kLogDetails, line, "errno", PlistValue(err));
        // One unreadable value costs only its own attribute; the rest of the item is still listed.
        continue;
      }
    }
    // Without readingData the value is empty but not null, so length() is 0 and data() still
    // answers a pointer.
    attributes.push_back(std::make_shared<ExtendedAttribute>(std::move(name), std::move(value)));
  }
  return attributes;
}

uint64_t ExtendedAttribute::overflowExtendedAttributesCount(const Array& attributes) {
  uint64_t count = 0;
  // Null entries count as nothing.
  for (const auto& attribute : attributes) count += attribute && !attribute->inByteStream() ? 1 : 0;
  return count;
}

// ---- Value ----

std::shared_ptr<const ExtendedAttribute::Value> ExtendedAttribute::data() const { return fields().data; }

// Replaces the value only. An attribute that has a list keeps it, and its record goes on carrying
// the list until storeForPackage stores the new value.
void ExtendedAttribute::setAttributeData(Value value) {
  auto data = std::make_shared<const Value>(std::move(value));
  std::lock_guard<std::mutex> guard(lock_);
  fields_.data = std::move(data);
}

// A stored value that has not been joined also gives 0, so 0 does not prove that the value is
// empty.
size_t ExtendedAttribute::length() const {
  auto data = this->data();
  return data ? data->size() : 0;
}

// Also true for an attribute with neither value nor list, whose record holds an empty salad.
bool ExtendedAttribute::inByteStream() const {
  const Fields f = fields();
  return !f.readerList && !f.writerList;
}

// A writer list does not stand in the way; only a list read from an existing record does.
bool ExtendedAttribute::writable() const { return !fields().readerList; }

// ---- Record ----

uint64_t ExtendedAttribute::sizeEstimate() const {
  const Fields f = fields();
  return StringValueSizeEstimate(std::optional<std::string>(name_)) +
         ByteStreamWriter::estimateValueSalad(f, Salad::recipe());
}

void ExtendedAttribute::assembleContents(ByteStreamWriter& writer) {
  const Fields f = fields();
  // The salad's length is 16 bits and counts 2 bytes for itself, 1 for the ingredient number, 2
  // for the value's length and 1 for the end mark. With 65529 value bytes that makes 65535, the
  // largest it can hold. A value with a list is exempt because only the list is written.
  if (!f.readerList && !f.writerList && f.data && f.data->size() > kLargestValueInRecord) {
    throw KLException(KLException::Bug, "extended attribute value too long for its record")
        .setLength(f.data->size())
        .setDetail(PlistValue(name_), "xattr");
  }
  writer.writeString(std::optional<std::string>(name_));
  writer.writeValueSalad(f, Salad::recipe());
}

// ---- Storing and reading values held in data records ----

uint64_t ExtendedAttribute::storeForPackage(NewListContainer* package, const DataRecordWriter& writeData) {
  // The shared pointer keeps the bytes in place while they are written, even if setAttributeData
  // is called from another thread.
  std::shared_ptr<const Value> value = data();
  if (!value) {
    throw KLException(KLException::Bug, "extended attribute value to store is not in memory")
        .setDetail(PlistValue(name_), "xattr");
  }
  auto list = std::make_shared<NewPackageList>(package);
  uint64_t total = 0;
  // 70000 bytes give offsets 0, 32768 and 65536 and pieces of 32768, 32768 and 4464 bytes. An
  // empty value gives no piece, and the attribute then keeps an empty list.
  for (size_t offset = 0; offset < value->size(); offset += kStoredPieceBytes) {
    const size_t piece = std::min(kStoredPieceBytes, value->size() - offset);
    // Reset for each piece, so the total is what the writer reports and not the value's length: a
    // reused record adds 0.
    uint64_t written = 0;
    list->append(writeData(value->data() + offset, piece, &written));
    total += written;
  }
  // Taken only once all pieces are written. If the writer throws, the attribute still has its old
  // fields; on success the value also stays in memory.
  std::lock_guard<std::mutex> guard(lock_);
  fields_.readerList.reset();
  fields_.writerList = std::move(list);
  return total;
}

uint64_t ExtendedAttribute::storeForPackage(NewListContainer* package, RepositoryPackage& repository) {
  return storeForPackage(package, [&repository](const uint8_t* bytes, size_t length, uint64_t* written) {
    return repository.writeData(bytes, length, written);
  });
}

void ExtendedAttribute::readFromStore(const std::shared_ptr<PackageSource>& source) {
  const Fields f = fields();
  // A value in memory wins over any list, and then a null source is fine.
  if (f.data) return;
  if (!f.readerList && !f.writerList) {
    throw ByteStreamDataBad("extended attribute without a value").setDetail(PlistValue(name_), "xattr");
  }
  std::vector<uint32_t> numbers;
  if (auto list = f.readerList) {
    // A list read without a package source gets the given one, so that a list of lists
    // reaches its child lists; the copy keeps the original list (and its bytes) alive.
    if (list->listOfLists() && !list->packageSource()) {
      list = PackageList::make(list, list->rawData(), list->dataLength(), list->compressionType(), true,
                               ListPackage::packageFetcherForSource(source));
    }
    list->iterateNumbers([&](uint32_t number, bool, bool&) { numbers.push_back(number); });
  } else {
    f.writerList->iterateNumbers([&](uint32_t number, bool isMeta, bool&) {
      // Numbers marked as meta are left out; only data records contribute bytes to the value.
      if (!isMeta) numbers.push_back(number);
    });
  }
  auto value = std::make_shared<Value>();
  try {
    // An empty list needs no source and joins to an empty value. The test stands inside the try so
    // that the error also gets the attribute's name.
    if (!numbers.empty() && !source) throw KLException(KLException::Bug, "no package source to read a value from");
    for (uint32_t number : numbers) {
      // The cast gives null for a record of another class, which is reported as damage instead of
      // being read as value bytes.
      auto record = std::dynamic_pointer_cast<DataPackage>(source->package(number, kPackageTypeData));
      if (!record) {
        throw ByteStreamDataBad("extended attribute value record is not a data record").setPackageNumber(number);
      }
      // Tested before the bytes are appended, so the vector never grows past the limit. The limit
      // itself is allowed: 2048 full pieces of 32768 bytes make exactly 64 MiB.
      if (value->size() + record->length() > kLargestJoinedValue) {
        throw ByteStreamDataBad("extended attribute value too long").setLength(value->size() + record->length());
      }
      const uint8_t* bytes = record->data();
      value->insert(value->end(), bytes, bytes + record->length());
    }
  } catch (KLException& e) {
    e.setDetail(PlistValue(name_), "xattr");
    // Rethrows the same exception object, now with the name added, so its kind and flags reach the
    // caller unchanged.
    throw;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Reading ran without the lock, so another thread may have joined or set a value by now. The one
  // already there is kept.
  if (!fields_.data) fields_.data = std::move(value);
}

// ---- Copies ----

ExtendedAttribute::Ref ExtendedAttribute::writableCopyForPackage(NewListContainer* package, uint32_t copyFlags) {
  const Fields f = fields();
  // shared_from_this needs an attribute held by a shared_ptr; on one that lives on the stack it
  // throws.
  if (!f.readerList) return shared_from_this();
  Fields copied;
  copied.data = f.data;
  // The copied list is bound to the new container, which must outlive it. A value already joined
  // is shared, so it need not be read again.
  copied.writerList = newPackageListInContentPackage(f.readerList, package, copyFlags);
  // The constructor taking Fields is private and out of reach for make_shared, hence the plain
  // new.
  return std::shared_ptr<ExtendedAttribute>(new ExtendedAttribute(name_, std::move(copied)));
}

ExtendedAttribute::Ref ExtendedAttribute::copy() {
  const Fields f = fields();
  if (!f.readerList) return shared_from_this();
  return std::shared_ptr<ExtendedAttribute>(new ExtendedAttribute(name_, f));
}

// ---- Lists and references ----

std::shared_ptr<const PackageList> ExtendedAttribute::packageList() const { return fields().readerList; }

std::shared_ptr<NewPackageList> ExtendedAttribute::newPackageList() const { return fields().writerList; }

std::unique_ptr<PackageListIterator> ExtendedAttribute::packageIteratorIncludingMeta(bool includingMeta) const {
  auto list = packageList();
  return list ? list->packageListIteratorIncludingMeta(includingMeta) : nullptr;
}

// List record references are sorted under a type of their own for a reader list; a writer list is
// given the data type alone.
void ExtendedAttribute::addPackageReferencesToSorter(PackageReferenceSorting& sorter) const {
  const Fields f = fields();
  if (f.readerList) f.readerList->addPackageReferencesToSorter(sorter, kPackageTypeData, kPackageTypeList);
  if (f.writerList) f.writerList->addPackageReferencesToSorter(sorter, kPackageTypeData);
}

bool ExtendedAttribute::hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const {
  auto list = packageList();
  return list && list->hasReferencesToDuplicates(index);
}

bool ExtendedAttribute::replaceDuplicates(const DuplicatePackagesIndex& index) {
  // The snapshot points to the attribute's own writer list, so numbers replaced through it appear
  // in the next record written.
  auto list = newPackageList();
  return list && list->replaceDuplicates(index);
}

// Built from the name alone to agree with isEqual, and so unchanged when a value is set, stored or
// joined.
size_t ExtendedAttribute::hash() const { return std::hash<std::string>()(name_); }

}  // namespace kavrell
