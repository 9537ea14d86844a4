// Iterators over the package numbers of a stored package list, and the sorting
// protocol through which records hand their references to a collector.
//
// PackageListIterator is the abstract walk: next() answers each number and 0 at the
// end. PackageListDataIterator decodes one list's own data (raw or delta-coded);
// PackageListOfListsIterator follows a list of lists through its child list records;
// PackageListRepairIterator checks each number against the package index and skips
// bad ones, keeping the first failure.
//
// An iterator holds its list (shared) and keeps its own position: several iterators
// may walk one list at once, but one iterator belongs to one thread at a time.
// Decoding never reads outside the list's bytes: a code cut short raises "Data"
// "compressed package list underrun" with ".DataBad".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "foundation/KLException.h"

namespace kavrell {

class PackageList;
class PackageNumberSet;

// Collector of package references sorted by the type of record referred to
// (1 data, 2 list, 3 file, 4 directory, 5 legacy delta, 6 session).
class PackageReferenceSorting {
 public:
  virtual ~PackageReferenceSorting() = default;
  // Whether a list of lists also reports the numbers its child lists hold.
  virtual bool includeExtendedReferences() const { return false; }
  virtual void sortPackage(uint32_t number, int type) = 0;
  // The numbers first .. first + length - 1.
  virtual void sortPackageRange(uint32_t first, uint32_t length, int type) = 0;
  virtual void sortPackageSet(const PackageNumberSet& set, int type) = 0;
};

// Fetches the list held by a list record (record type 2) by its package number, for
// walking lists of lists. Failures are raised as KLException. Implemented over the
// archive's package source; tests use a fake.
class PackageFetcher {
 public:
  virtual ~PackageFetcher() = default;
  virtual std::shared_ptr<const PackageList> packageList(uint32_t listRecordNumber) = 0;
};

// The package index's class of a number: 0 other, 1 data, 2 file, 3 directory,
// 4 when the index holds no record of it.
class PackageClassLookup {
 public:
  virtual ~PackageClassLookup() = default;
  virtual int classOfPackage(uint32_t number) = 0;
};

class PackageListIterator {
 public:
  // Called with each number and its meta flag; set stop to end the walk early.
  using NumberBlock = std::function<void(uint32_t number, bool isMeta, bool& stop)>;

  virtual ~PackageListIterator() = default;

  virtual bool hasNext() { return false; }
  // The next number, 0 at the end.
  virtual uint32_t next() { return 0; }
  // Whether the number last answered is a list record's own number.
  virtual bool isMeta() const { return false; }
  virtual void rewind() {}
  // Moves on until `number` has been answered (true) or the list ends (false).
  virtual bool skipToPackage(uint32_t /*number*/) { return false; }
  virtual bool probablyContainsAFewMore(uint32_t /*count*/) { return false; }
  // Keeps fetched child lists, so a rewind does not fetch them again.
  virtual void retainPackages() {}
  // Every remaining number to the sorter under one type.
  virtual void addPackageReferencesToSorter(PackageReferenceSorting& /*sorter*/, int /*type*/) {}

  // Calls the block with each number until next() answers 0 or the block stops;
  // answers whether the block stopped.
  bool iterateNumbers(const NumberBlock& block);
};

// Walks one list's own data. Made by PackageList's iterator factories.
class PackageListDataIterator : public PackageListIterator {
 public:
  PackageListDataIterator(std::shared_ptr<const PackageList> list, bool isMeta);
  // A PackageListOfListsIterator for a list of lists, else a plain data iterator.
  static std::unique_ptr<PackageListIterator> make(std::shared_ptr<const PackageList> list, bool includingMeta);

  bool hasNext() override { return position_ < length_; }
  uint32_t next() override;
  bool isMeta() const override { return meta_; }
  void rewind() override;
  bool skipToPackage(uint32_t number) override;
  bool probablyContainsAFewMore(uint32_t count) override;
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter, int type) override;

  const std::shared_ptr<const PackageList>& sourceList() const { return list_; }

 protected:
  // The next number of this list's own data (no child lists), 0 at the end.
  uint32_t nextOwn();
  bool ownHasNext() const { return position_ < length_; }
  void rewindOwn();

 private:
  [[noreturn]] void underrun(size_t needed) const;
  uint32_t nextCompressed();

  std::shared_ptr<const PackageList> list_;
  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
  uint32_t lastPackageNumber_ = 0;
  uint32_t runRemaining_ = 0;
  int compressionType_;
  bool meta_;
};

// Walks a list of lists: its own data names child list records, whose numbers it
// answers in order (each child's own number first, marked meta, when iterating meta
// packages). Child lists come from the list's package fetcher.
class PackageListOfListsIterator : public PackageListDataIterator {
 public:
  // Lists of lists nest at most this deep; deeper (or circular) nesting is damaged data.
  static constexpr int kMaxNesting = 8;

  PackageListOfListsIterator(std::shared_ptr<const PackageList> list, bool includingMeta, int nesting = 0);

  bool hasNext() override;
  uint32_t next() override;
  bool isMeta() const override { return lastPackageMeta_; }
  void rewind() override;
  bool skipToPackage(uint32_t number) override;
  bool probablyContainsAFewMore(uint32_t) override { return true; }
  void retainPackages() override;
  void addPackageReferencesToSorter(PackageReferenceSorting& sorter, int type) override;

  // The child list record's list: from the cache when retained, else fetched.
  // A failed fetch is raised again marked ".DataBad", not ".IndexBad".
  std::shared_ptr<const PackageList> childListPackage(uint32_t number);

 private:
  // Opens the child named by the next own number; false at the end of the own data.
  bool openNextChild(uint32_t& childNumber);

  std::unique_ptr<PackageListIterator> childIterator_;
  std::optional<std::map<uint32_t, std::shared_ptr<const PackageList>>> cachedLists_;
  bool iterateMetaPackages_;
  bool lastPackageMeta_ = false;
  int nesting_;
};

// Reads ahead one number of a source iterator and answers only numbers that the
// package index holds with the expected class (4: any). Bad numbers are skipped; the
// first failure is kept in encounteredException() for the caller to see after the walk.
class PackageListRepairIterator : public PackageListIterator {
 public:
  PackageListRepairIterator(std::unique_ptr<PackageListIterator> source, std::shared_ptr<PackageClassLookup> index,
                            int expectedClass = 4);
  static std::unique_ptr<PackageListRepairIterator> make(std::unique_ptr<PackageListIterator> source,
                                                         int expectedClass,
                                                         std::shared_ptr<PackageClassLookup> index) {
    return std::make_unique<PackageListRepairIterator>(std::move(source), std::move(index), expectedClass);
  }

  bool hasNext() override { return nextHasNext_; }
  uint32_t next() override;
  bool isMeta() const override { return isMeta_; }

  int expectedClass() const { return expectedClass_; }
  void setExpectedClass(int expectedClass) { expectedClass_ = expectedClass; }
  const std::shared_ptr<PackageClassLookup>& packageIndex() const { return packageIndex_; }
  void setPackageIndex(std::shared_ptr<PackageClassLookup> index) { packageIndex_ = std::move(index); }
  const std::optional<KLException>& encounteredException() const { return encounteredException_; }

 private:
  void upNext();
  void keepFailure(const KLException& failure);

  std::unique_ptr<PackageListIterator> sourceIterator_;
  std::shared_ptr<PackageClassLookup> packageIndex_;
  int expectedClass_;
  bool nextHasNext_ = false;
  bool nextIsMeta_ = false;
  uint32_t nextPackageNumber_ = 0;
  bool isMeta_ = false;
  std::optional<KLException> encounteredException_;
};

}  // namespace kavrell
