// ExtendedAttribute: one extended attribute of an item, as its metadata record carries
// it and as a restore writes it back, and the listing of an item's live attributes.
//
// The name is the attribute's full name as the file system gives it (on Linux with its
// namespace: "user.", "trusted.", "security.", "system.posix_acl_default"); names and
// values are bytes and need not be UTF-8. The access ACL ("system.posix_acl_access")
// is never listed: it travels in the metadata record's ACL part.
//
// A small value travels inside the record. A large one is stored as data records of
// the archive (storeForPackage) and the attribute keeps only the list of their
// numbers: a writer list (NewPackageList) while its item record is being written, a
// reader list (PackageList) once read back. An attribute read from an archive with a
// stored value has no value in memory until readFromStore joins the data records.
//
// Record (one element of the metadata record's attribute array):
//   string name (code 103), then a value salad: ingredient 1 = the value (code 104,
//   at most 65534 bytes), ingredient 2 = the package list (code 105: u16 length and
//   the list's inline form). With a list the record carries ingredient 2 only.
//
// Ownership and threads: held by shared_ptr and owned by its metadata record; the
// writer list belongs to the item record being written (the container), which must
// outlive it. Value and list are kept under the attribute's own lock, so a record
// shared between threads may be read (and its values joined) from several of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/LogLineIdent.h"
#include "repository/io/ReadableContent.h"

namespace kavrell {

class ByteStreamReader;
class ByteStreamWriter;
class DuplicatePackagesIndex;
class NewListContainer;
class NewPackageList;
class PackageList;
class PackageListIterator;
class PackageReferenceSorting;
class PackageSource;
class RepositoryPackage;

class ExtendedAttribute : public ReadableContent,
                          public WritableContent,
                          public std::enable_shared_from_this<ExtendedAttribute> {
 public:
  using Ref = std::shared_ptr<ExtendedAttribute>;
  using Array = std::vector<Ref>;
  using Value = std::vector<uint8_t>;
  // The log line under which listing problems are written, asked for only when there
  // is a problem (the capture passes its active general problem line); empty: the root.
  using ProblemLineSource = std::function<LogLine()>;
  // Writes one piece of a value as a data record: answers its package number and sets
  // `written` to the bytes written (0 when an equal record was found and reused).
  using DataRecordWriter = std::function<uint32_t(const uint8_t* bytes, size_t length, uint64_t* written)>;

  // Listing option: also list the attributes that hold a compressed file's data
  // (nothing more on Linux, where no such attributes exist).
  static constexpr uint32_t kShowCompressionAttributes = 4;
  // Stored values are cut into data records of at most this many bytes.
  static constexpr size_t kStoredPieceBytes = 0x8000;
  // The access ACL, which travels in the ACL part and is never an attribute here.
  static constexpr const char* kAccessACLName = "system.posix_acl_access";
  // The attributes that hold an item's finder information and its resource fork.
  static constexpr const char* kFinderInfoName = "com.apple.FinderInfo";
  static constexpr const char* kResourceForkName = "com.apple.ResourceFork";
  // A stored value joined from data records is refused beyond this length: no file
  // system keeps larger values, and a damaged list must not exhaust memory.
  static constexpr uint64_t kLargestJoinedValue = 64ull << 20;

  // An attribute with that name, no value and no list.
  explicit ExtendedAttribute(std::string name);
  // An attribute with that name and value, travelling in the record.
  ExtendedAttribute(std::string name, Value value);
  // Reads the record. A missing name raises "Data" ".DataBad"; the value coding raises
  // its own "Data" ".DataBad" failures for short or damaged bytes.
  explicit ExtendedAttribute(ByteStreamReader& reader);
  ~ExtendedAttribute() override;
  ExtendedAttribute(const ExtendedAttribute&) = delete;
  ExtendedAttribute& operator=(const ExtendedAttribute&) = delete;

  // The item's attributes in the order the file system lists them, with their values
  // when readingData (else with empty values). Never follows a final symbolic link.
  // nullopt when the file system has no extended attributes; an empty array when the
  // item has none or they cannot be listed (logged at "Caution"). An attribute whose
  // value cannot be read is logged and left out. Never raises.
  static std::optional<Array> extendedAttributesOfItemWithPath(const std::string& path, bool readingData,
                                                               uint32_t options,
                                                               const ProblemLineSource& problemLine = {});

  // How many of the attributes keep their value in data records (one package list
  // each in the item record being written).
  static uint64_t overflowExtendedAttributesCount(const Array& attributes);

  const std::string& name() const { return name_; }
  // The value; null while a stored value has not been read in.
  std::shared_ptr<const Value> data() const;
  void setAttributeData(Value value);
  // Bytes of the value (0 without one).
  size_t length() const;
  // The most bytes of a value that travels in the record (the value salad's limit).
  static constexpr size_t kLargestValueInRecord = 0xFFFF - 6;

  // The value travels in the record (no package list).
  bool inByteStream() const;
  // The attribute may be written into a new record as it is (no reader list).
  bool writable() const;

  uint64_t sizeEstimate() const override;
  // Writes the record. A value that travels in the record must fit its value salad
  // (kLargestValueInRecord): a longer one raises "Bug" (capture stores such values
  // first). A read list is written as it stands.
  void assembleContents(ByteStreamWriter& writer) override;

  // Stores the value as data records of at most kStoredPieceBytes through the writer,
  // in order, and keeps the list of their numbers as a new writer list of `package`
  // (the item record being written); from now on the record carries the list only.
  // Answers the bytes written. An attribute without a value in memory raises "Bug".
  uint64_t storeForPackage(NewListContainer* package, const DataRecordWriter& writeData);
  // The same through the archive's de-duplicating data write.
  uint64_t storeForPackage(NewListContainer* package, RepositoryPackage& repository);

  // When the value is not in memory, reads every data record of the list in order and
  // joins them into the value; otherwise does nothing. Raises what reading a record
  // raises; an attribute with neither value nor list, or a joined value beyond
  // kLargestJoinedValue, raises "Data" ".DataBad".
  void readFromStore(const std::shared_ptr<PackageSource>& source);

  // The receiver when writable; otherwise a new attribute with the same name and value
  // whose list is a copy of the reader list for `package` (copy flags as for
  // newPackageListInContentPackage).
  Ref writableCopyForPackage(NewListContainer* package, uint32_t copyFlags);
  // The receiver when writable; otherwise a new attribute sharing name, value and list.
  Ref copy();

  // The reader list, or null (none, or a writer list).
  std::shared_ptr<const PackageList> packageList() const;
  // The writer list, or null.
  std::shared_ptr<NewPackageList> newPackageList() const;
  // The reader list's iterator, or null.
  std::unique_ptr<PackageListIterator> packageIteratorIncludingMeta(bool includingMeta) const;

  // The list's references: data records as type 1, list records as type 2.
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter) const;
  // Whether the reader list refers to a number that has an original; false otherwise.
  bool hasReferencesToDuplicates(const DuplicatePackagesIndex& index) const;
  // Replaces the writer list's numbers that have originals; false for other attributes.
  bool replaceDuplicates(const DuplicatePackagesIndex& index);

  // Equal names (values are not compared); the hash is the name's.
  bool isEqual(const ExtendedAttribute& other) const { return name_ == other.name_; }
  size_t hash() const;

 private:
  // What the lock guards; the record is sized and written from a copy taken under the
  // lock, so that a list asking its container (which may ask this attribute) never
  // finds the lock held.
  struct Fields {
    std::shared_ptr<const Value> data;
    std::shared_ptr<const PackageList> readerList;
    std::shared_ptr<NewPackageList> writerList;
  };
  struct Salad;

  explicit ExtendedAttribute(std::string name, Fields fields);
  Fields fields() const;

  std::string name_;
  mutable std::mutex lock_;
  Fields fields_;
};

}  // namespace kavrell
