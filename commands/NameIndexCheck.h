// NameIndexCheck: verify's comparison of the name index and the display-name index with
// the records. Before the scan, every name of either index must belong to a file or
// folder record of the package index; names of anything else are logged as extraneous
// (the first kListedNames, then their number). During the scan, every file and folder
// record's name and display name must be the indexes'; the first kListedMissing that
// are not are logged under one "Missing names in index" line, then their number. Both
// are minor: the indexes serve look-ups by name, a reindex rebuilds them, and the
// command still succeeds. An index that could not be read whole is not: every writer
// refuses to rewrite it, so it is the verify's failure (unreadableIndexProblem).
//
// The records met are checked in batches (kCheckBatch at a time, and the rest at
// finishScan or flush), so that a scan pays one visit to each index's queue per batch
// instead of two per record. The batches are looked up on a serial queue of the check's
// own, beside the scan; the lines logged keep the records' order, and finishScan and
// flush return once every batch handed over has been checked. A look-up that fails is
// raised by the next call from the scan.
//
// Threads: used on the command's thread; the check's queue and the indexes' own queues
// serve the look-ups. The destructor waits for the queue.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Dispatch.h"

namespace kavrell {

class ItemPackage;
class PackageDisplayNames;
class PackageIndex;
class PackageNames;

class NameIndexCheck {
 public:
  static constexpr uint64_t kListedNames = 999;
  static constexpr uint64_t kListedMissing = 100;
  static constexpr size_t kCheckBatch = 1024;

  NameIndexCheck(std::shared_ptr<PackageNames> names, std::shared_ptr<PackageDisplayNames> displayNames);
  ~NameIndexCheck();
  NameIndexCheck(const NameIndexCheck&) = delete;
  NameIndexCheck& operator=(const NameIndexCheck&) = delete;

  // Waits for both indexes to be read, then logs the names that belong to no file or
  // folder record. Answers how many there are.
  uint64_t checkForExtraneousNames(PackageIndex& index);
  // A file or folder record met by the scan (checked with the next batch).
  void checkItem(const ItemPackage& record, bool isFile);
  // Checks the records still waiting for their batch, and waits until every batch has
  // been checked.
  void flush();
  // After the scan: checks what waits, then logs the count of what was not listed.
  void finishScan();
  uint64_t missingNamesCount() const { return missingNamesCount_; }
  // After the indexes were read: the failure for an index that was not read whole
  // (".IndexBad", the read's failure as its cause), with the advice logged; else none.
  std::optional<KLException> unreadableIndexProblem() const;

 private:
  struct Item {
    uint32_t number;
    bool isFile;
    std::string name;
    std::string displayName;
  };
  LogLine missingNamesLogLine();
  void noteMissing(const Item& item, const std::string& name);
  // Hands the waiting records to the queue.
  void handOver();
  // On the queue: looks one batch up.
  void checkBatch(const std::vector<Item>& items);
  // Waits for the queue; raises a failure it met.
  void drain();
  void raiseFailure();

  std::shared_ptr<PackageNames> names_;
  std::shared_ptr<PackageDisplayNames> displayNames_;
  uint64_t missingNamesCount_ = 0;  // written on the queue, read after drain
  std::vector<Item> waiting_;
  DispatchQueue queue_;
  std::mutex failureMutex_;
  std::exception_ptr failure_;
};

}  // namespace kavrell
