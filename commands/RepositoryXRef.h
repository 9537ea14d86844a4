// RepositoryXRef: the cross-reference table of an archive's records. It holds a
// description of each record (a custom text with its record type, or a simple type
// name shared by a set of records), what each record refers to (toRefs), the inverse
// (fromRefs, built by xref) and the records each layer refers to. It is saved to and
// read back from a cross-reference file (".klxref"):
//
//   offset 0   u32 version (2)                      all big-endian
//          4   u32 number of custom descriptions
//          8   u32 number of simple-description types
//         12   u32 number of reference entries
//         16   u32 number of layer reference sets   (absent in version 0)
//         20   one object stream: CustomDescriptionBatch objects (descriptions sorted
//              by text), StringSetPairBatch objects, IndexSetPairBatch objects (by
//              package number), then one package-number set per layer.
// The counts count records, not batches. Version 0 has a 16-byte header and single
// records instead of batches.
//
// A cross-reference file is outside input: whatever does not fit this form (counts that
// the stream does not hold, objects of a class out of place or unknown, folded texts
// that do not unfold) raises "Data" "invalid cross-reference file" with ".DataBad" and
// the path, never reads out of bounds.
//
// Threads: simple descriptions are changed, and descriptions read, on the serial queue
// "xref"; custom descriptions and references may be added from several threads at once.
// xref, saveToFile and the lookups of references run after the additions have ended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace kavrell {

class CustomDescription;
class ReadableContent;
class PackageNumberSet;
class PackageSetSorter;
class PackageReferenceSorting;
class SortedIndexObjects;

// Package number -> the packages it refers to (or that refer to it). An entry made on
// demand holds a sorter whose type-1 set gathers the references; an entry read from a
// file holds its set alone.
class IndexedXRefSet {
 public:
  using SorterMaker = std::function<std::shared_ptr<PackageSetSorter>(const std::shared_ptr<PackageNumberSet>&)>;
  using EntryBlock = std::function<void(uint32_t package, const std::shared_ptr<PackageNumberSet>& set)>;

  // Entries made on demand get a PackageSetSorter over a new empty set.
  IndexedXRefSet();
  explicit IndexedXRefSet(SorterMaker maker);

  // The entry's sorter, made when missing (null for an entry read from a file).
  std::shared_ptr<PackageSetSorter> sorterForPackage(uint32_t package);
  // The entry's set without making one; null when absent.
  std::shared_ptr<PackageNumberSet> setForPackage(uint32_t package) const;
  void setSetForPackage(std::shared_ptr<PackageNumberSet> set, uint32_t package);
  // Moves every entry of another index into this one (sorter and set alike).
  void takeEntriesOf(const IndexedXRefSet& other);
  // In ascending package order.
  void enumerateEntries(const EntryBlock& block) const;
  int64_t count() const;

 private:
  struct Entry;
  std::shared_ptr<SortedIndexObjects> index_;
};

class RepositoryXRef {
 public:
  static constexpr uint32_t kFileVersion = 2;
  static constexpr size_t kHeaderBytes = 20;
  static constexpr size_t kVersion0HeaderBytes = 16;
  static constexpr const char* kFileExtension = "klxref";
  static constexpr const char* kInvalidFile = "invalid cross-reference file";
  // The longest custom text kept (the string coding's limit).
  static constexpr size_t kMaxDescriptionBytes = 8192;

  RepositoryXRef();
  ~RepositoryXRef();
  RepositoryXRef(const RepositoryXRef&) = delete;
  RepositoryXRef& operator=(const RepositoryXRef&) = delete;

  // The name of a record type ("<Invalid>", "Data", "List", "File", "Directory",
  // "Directory_legacy", "Session"); "<Invalid>" beyond the table.
  static std::string typeName(uint32_t type);
  // Registers the file's object classes for object streams (once).
  static void registerObjectClasses();

  // ---- Descriptions ----
  void setDescriptionOfPackage(uint32_t package, const std::string& typeName);
  void setSimpleDescriptionOfPackages(const PackageNumberSet& packages, const std::string& typeName);
  // A custom description (text clipped to kMaxDescriptionBytes), stored at once.
  void setDescriptionOfPackage(uint32_t package, uint32_t recordType, const std::string& text);
  // The custom description's text with its type, else "<type>.<number>" of the first
  // simple type that holds the number, else none. Waits for queued changes.
  std::optional<std::string> descriptionOfPackage(uint32_t package) const;
  std::shared_ptr<CustomDescription> customDescriptionOfPackage(uint32_t package) const;
  // The simple types with their sets (after queued changes).
  std::map<std::string, std::shared_ptr<PackageNumberSet>> simpleDescriptions() const;
  int64_t customDescriptionCount() const;

  // ---- References ----
  void packageRefersToPackage(uint32_t package, uint32_t referenced);
  void packageRefersToIndexSet(uint32_t package, const std::vector<uint32_t>& referenced);
  // The sorter a record adds its references to (addPackageReferencesToSorter).
  PackageReferenceSorting& referenceSorterOfPackage(uint32_t package);
  std::shared_ptr<PackageNumberSet> referencesFromPackage(uint32_t package) const;
  // Null until xref has run.
  std::shared_ptr<PackageNumberSet> referencesToPackage(uint32_t package) const;
  const IndexedXRefSet& toRefs() const { return *toRefs_; }

  // Builds fromRefs from toRefs, up to 16 inversion tasks at once; then compacts.
  void xref();
  // Shrinks the storage of every description and reference set (in the calling thread).
  void compact();

  // One line per chain of referrers that ends at a package nobody refers to: each
  // prefix followed by " <- " and the description of each referrer in turn. A referrer
  // already in the chain (a cycle in a damaged archive) ends its line with " (cycle)".
  std::vector<std::string> linesFromPackage(uint32_t package, const std::vector<std::string>& prefixes) const;
  // Writes the description of the package and its chains of referrers to the log.
  void logRefsToPackage(uint32_t package) const;

  std::vector<std::shared_ptr<PackageNumberSet>> layerRefs() const;
  void setLayerRefs(std::vector<std::shared_ptr<PackageNumberSet>> layerRefs);

  // ---- The file ----
  // Writes the table under a temporary name beside the path, then renames it there.
  void saveToFile(const std::string& path) const;
  // A table read from a file, with its references inverted (xref).
  static std::shared_ptr<RepositoryXRef> xrefFromFile(const std::string& path);
  // The same without the inversion.
  static std::shared_ptr<RepositoryXRef> tableFromFile(const std::string& path);

 private:
  struct Counts;
  static std::shared_ptr<RepositoryXRef> tableFromObjects(const Counts& counts,
                                                          const std::vector<std::shared_ptr<ReadableContent>>& objects);
  std::string describe(uint32_t package) const;

  DispatchQueue readerWriterQueue_;
  std::shared_ptr<SortedIndexObjects> customDesc_;
  std::map<std::string, std::shared_ptr<PackageNumberSet>> simpleDesc_;  // on readerWriterQueue_
  std::unique_ptr<IndexedXRefSet> toRefs_;
  mutable std::mutex lock_;  // fromRefs_, layerRefs_
  std::shared_ptr<IndexedXRefSet> fromRefs_;
  std::vector<std::shared_ptr<PackageNumberSet>> layerRefs_;
};

}  // namespace kavrell
