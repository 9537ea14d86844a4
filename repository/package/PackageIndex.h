// PackageIndex: the controller of "package.index", which maps every package number to
// the position of its record's envelope in the data file and to the record's index
// class (0 other, 1 data, 2 file, 3 directory; 4 is answered for an unassigned number).
// It also hands out the numbers of new records, reusing freed numbers unless told not
// to, and never one that a stack of the archive still holds.
//
// The file holds, after the common header (whose extras are indexCount, nextNumber and,
// in files made by this version, the count of assigned words; u32 each), one 6-byte
// big-endian status word per number: position OR class. The
// table is read through a memory map. Changes that cannot be written into the file yet
// live in page-sized overlay pages; a commit either saves them to the adjunct file
// "package_adjunct.index" (when copying the index would cost more) or folds them into the
// file. The next preparation loads the adjunct pages back as overlays.
//
// A number must never be handed out again while the data file still holds its record, so
// lost words are looked for before any is: a writable index whose words disagree with the
// count in its header is refused at preparation, an adjunct that clears a number the file
// does not hold is refused when loaded, and a number that the adjunct clears is checked
// against the data file (its record gone, or its space free) before the first number is
// handed out. Damage found so is ".IndexBad" and stops every later hand-out.
// Only this class reads and writes both files, so their wire form is kept here.
//
// Threads: every query and every change runs under one lock of the index, on the
// caller's thread (a hop to another thread per stored record cost more than the work);
// so any thread may call them and a later query sees every earlier change. The fold
// started by the overflow counter runs on the serial queue "rep.index.readwrite", under
// the same lock. A failure of a change or of that fold is kept (not raised to the
// caller) and raised by the next commit, close or adjunct load. The life-cycle calls (prepare, commit, close and the
// rest of the controller protocol) belong to the package's thread, as for every
// component-file controller. Held by shared_ptr; enumerators keep the index alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/package/RepositoryFileController.h"

namespace kavrell {

class BigPackageSet;
class PackageNumberSet;
class PackageIndexEnumerator;

// The status of one package number, as the index reports it.
struct PackageIndexStatus {
  uint64_t position = 0;      // the record envelope's position; 0 when unassigned
  uint32_t packageClass = 4;  // 0 to 3; 4 when unassigned
  bool assigned = false;
};

class PackageIndex : public RepositoryFileController, public PackageClassLookup {
 public:
  static constexpr const char* kFileName = "package.index";
  static constexpr const char* kQueueLabel = "rep.index.readwrite";

  // Index classes and class masks (bit 1 << class; kUnassignedMask for free numbers).
  static constexpr uint32_t kClassOther = 0;
  static constexpr uint32_t kClassData = 1;
  static constexpr uint32_t kClassFile = 2;
  static constexpr uint32_t kClassDirectory = 3;
  static constexpr uint32_t kClassUnassigned = 4;
  static constexpr uint32_t kUnassignedMask = 0x10;

  // Status words: 6 bytes each; position in bits 3-47, class in bits 0-1, bit 2 zero.
  static constexpr uint64_t kStatusWordSize = 6;
  static constexpr uint64_t kPositionMask = 0xFFFFFFFFFFF8ull;
  static constexpr uint64_t kClassMask = 3;
  // An overlay or adjunct value meaning "no change for this number".
  static constexpr uint64_t kNotOverlaid = 0x8000000000000000ull;
  // Adjunct file: version written, and the versions read.
  static constexpr uint32_t kAdjunctVersion = 2;
  // Highest number a package-number set accepts.
  static constexpr uint32_t kHighestPackageNumber = 0xFFFFFF00;

  // Supplies the numbers the archive's stacks still hold (null: none). Asked once by
  // each preparation of a writable index.
  using ReservedNumbersProvider = std::function<std::shared_ptr<BigPackageSet>()>;

  // initInRepository:
  explicit PackageIndex(const std::shared_ptr<RepositoryPackage>& repository);
  // The index in a folder, with or without a package (tools and tests).
  PackageIndex(WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository = {});
  ~PackageIndex() override;

  // ---- Controller protocol ----
  void prepareWithMode(uint64_t mode) override;
  // After a self-mending point: continues on the promoted file and reloads the overlay
  // pages saved to the adjunct file.
  std::function<void()> willAdvance() override;
  bool needsCommit() override;
  void willShutdownFinish(bool finishing) override;
  void commit() override;
  void close() override;
  bool isEmpty() override;
  void assembleHeader(ByteStreamWriter& writer) override;
  void disassembleHeader(ByteStreamReader& reader) override;

  void setReservedNumbersProvider(ReservedNumbersProvider provider);

  // ---- Queries (synchronous on the queue) ----
  uint64_t positionOfPackage(uint32_t number);
  int classOfPackage(uint32_t number) override;
  bool isAssigned(uint32_t number);
  PackageIndexStatus status(uint32_t number);
  // One past the highest number in use (assigned, reserved or loaded from the adjunct).
  uint32_t highestPackageNumber();
  // A number for a new record: a freed one when reuse is allowed, else a fresh one.
  uint32_t nextPackageNumber();
  uint32_t nextFreshPackageNumber();
  uint64_t countPackages();
  std::shared_ptr<BigPackageSet> packageSetForClasses(uint32_t classMask);
  std::shared_ptr<BigPackageSet> dataPackageSet();
  // False as soon as an assigned number of the set has another class.
  bool packageSet(const PackageNumberSet& set, uint32_t packageClass);
  std::unique_ptr<PackageIndexEnumerator> indexEnumerator();

  // ---- Changes (asynchronous on the queue) ----
  void recordPackage(uint32_t number, uint64_t position, uint32_t packageClass);
  void relocatePackage(uint32_t number, uint64_t position);
  void removePackage(uint32_t number);
  bool onlyFreshPackageNumbers();
  void setOnlyFreshPackageNumbers(bool on);

  // ---- Inspection (synchronous on the queue; for tools and tests) ----
  uint32_t indexCount();
  uint32_t nextNumber();
  uint64_t overlayPageCount();
  uint32_t elementsPerOverlay() const { return elementsPerOverlay_; }
  uint64_t bytesPerOverlay() const { return bytesPerOverlay_; }
  // The failure kept from work on the queue, if any.
  std::optional<KLException> backgroundException();
  // Waits until every change queued so far has been applied.
  void waitForChanges();

 private:
  using OverlayPage = std::unique_ptr<uint64_t[]>;
  using PageBlock = std::function<void(uint32_t first, uint32_t count, const uint64_t* values, const WBPath& file)>;

  void initializeGeometry();
  void preparePackageIndex();
  void mapStatusWords();
  void syncStatusWords();
  void checkTableLength() const;
  void computeOverflowLimit();
  uint32_t assignedWordsInFile() const;
  void checkAssignedCount() const;
  uint64_t fileStatusForPackage(uint32_t number) const;
  void checkAdjunctRemovals();
  void lowerFreshNumbers();
  uint32_t takeFreshNumber();
  void checkNumber(uint32_t number, const char* method) const;

  // Primitives: run only on the queue.
  uint64_t fetchStatusForPackage(uint32_t number) const;
  void storeStatus(uint64_t value, uint32_t number);
  uint64_t* pageForPackage(uint32_t number);
  uint64_t* createPageForPackage(uint32_t number);
  void countNewPage();
  void commitOverlays();
  void foldOverlaysIntoFile();
  void remapAfterFailure();
  void loadAdjunctPages();
  void readAdjunctPagesInBatches(const PageBlock& block);
  void writeAdjunctPages();
  ScribbleFileControllerRef adjunctScribbleController();
  void addPackagesForClasses(uint32_t classMask, BigPackageSet& set) const;
  PackageIndexStatus statusFromValue(uint64_t value) const;
  // 0, or a position that is a non-zero multiple of 8 below 2^48 with a class 0 to 3.
  static bool isValidStatusValue(uint64_t value);
  bool isReserved(uint32_t number) const;
  void dropPages();

  // Serialised work: run under serial_ (inline on the queue's own thread, which holds
  // it); `onQueueLater` and `keepFailure` catch a failure into backgroundException_
  // instead of raising it.
  void onQueue(const DispatchBlock& block) const;
  void onQueueLater(DispatchBlock block);
  void keepFailure(const DispatchBlock& block);
  void raiseKeptFailure() const;
  KLException indexBadException(const std::string& reason) const;
  KLException adjunctBadException(const std::string& reason, const WBPath& path) const;

  DispatchQueue readWriteQueue_;
  mutable std::recursive_mutex serial_;
  uint32_t indexCount_ = 0;
  uint32_t nextNumber_ = 1;
  uint32_t freshNumbers_ = 1;
  std::shared_ptr<BigPackageSet> reservedNumbers_;
  std::shared_ptr<BigPackageSet> dataPackageSet_;
  ReservedNumbersProvider reservedNumbersProvider_;
  const uint8_t* statusWords_ = nullptr;
  uint8_t* writableStatusWords_ = nullptr;
  // The file's words cannot be read (a failed fold left no mapping): reads raise.
  bool wordsUnavailable_ = false;
  uint64_t bytesPerOverlay_ = 4096;
  uint32_t elementsPerOverlay_ = 512;
  std::vector<OverlayPage> overlaySlots_;
  uint64_t overlayPageCount_ = 0;
  int64_t overflowLimit_ = -1;
  int64_t overflowCounter_ = -1;
  std::optional<KLException> backgroundException_;
  bool onlyFreshPackageNumbers_ = false;
  // The count of assigned words the header gave (absent in files of older versions), and
  // whether the header written carries one.
  std::optional<uint32_t> headerAssignedCount_;
  bool headerHasCount_ = false;
  // Numbers that adjunct pages cleared although the file holds them, with the file's
  // position of each, until they are checked against the data file.
  std::vector<std::pair<uint32_t, uint64_t>> adjunctRemovals_;
  bool adjunctRemovalsChecked_ = false;
  // A record found lost: every later hand-out raises it.
  std::optional<KLException> lostRecord_;
};

}  // namespace kavrell
