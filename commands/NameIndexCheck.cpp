// NameIndexCheck: the name indexes against the records.
#include "commands/NameIndexCheck.h"

#include <optional>
#include <utility>
#include <vector>

#include "catalog/layer/ItemPackage.h"
#include "platform/PlistValue.h"
#include "repository/package/ScribbleFileController.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

const char* const kReindexAdvice = "reindex the archive to rebuild it";
// Ties the constructor, which clears the line stored under this key, to missingNamesLogLine, which
// asks for it.
const char* const kMissingNamesKey = "absentnames";

}  // namespace

NameIndexCheck::NameIndexCheck(std::shared_ptr<PackageNames> names, std::shared_ptr<PackageDisplayNames> displayNames)
    : names_(std::move(names)),
      displayNames_(std::move(displayNames)),
      queue_(DispatchQueue::serial("NameIndexCheck")) {
  // Placeholders live as long as the process: a check begins a line of its own rather
  // than add to an earlier run's.
  Logr::setLogLine(LogLine(), kMissingNamesKey);
}

uint64_t NameIndexCheck::checkForExtraneousNames(PackageIndex& index) {
  LogLine line;
  uint64_t count = 0;
  // The count and the heading are shared by both calls below, so the listing limit covers the two
  // indexes together: 600 extraneous file names and 500 display names give 999 listed and "101
  // more".
  auto checkIndex = [&](PackageNames* names, const char* kind) {
    if (!names || !names->open()) return;
    names->waitUntilNamesRead();
    std::vector<uint32_t> numbers;
    // Numbers are gathered first and examined after the enumeration, which keeps the name look-ups
    // out of its block.
    names->primaries()->enumerateObjectsUsingBlock(
        [&](uint32_t number, const SortedIndexObjects::Object&, bool&) { numbers.push_back(number); });
    for (uint32_t number : numbers) {
      const int packageClass = index.classOfPackage(number);
      if (packageClass == kPackageClassFile || packageClass == kPackageClassDirectory) continue;
      // The heading waits for the first find, so an index without extraneous names logs nothing.
      if (count == 0) {
        line = Logr::log(kLogCurious, Logr::rootLogLine(), "Name index contains names for non-existent items");
        Logr::log(kLogDetails, line, "Reindex the archive to correct this minor issue");
      }
      ++count;
      if (count <= kListedNames) {
        // The primary's own name, not a display name that falls back to the file name.
        auto name = names->PackageNames::nameOfPackage(number);
        Logr::logFormat(kLogDetails, line, "%s name \"%s\", package %u", kind, name ? name->c_str() : "",
                        unsigned(number));
      }
    }
  };
  checkIndex(names_.get(), "file");
  checkIndex(displayNames_.get(), "display");
  if (count > kListedNames) {
    Logr::logFormat(kLogDetails, line, "and %llu more extraneous names",
                    static_cast<unsigned long long>(count - kListedNames));
  }
  return count;
}

// Called only once a name is known to be missing, so a scan that finds none leaves no heading.
LogLine NameIndexCheck::missingNamesLogLine() {
  return Logr::logPlaceholder(kLogCaution, LogLine(), "Missing names in index", kMissingNamesKey);
}

NameIndexCheck::~NameIndexCheck() {
  // Batches on the queue refer to this check.
  queue_.sync([] {});
}

void NameIndexCheck::checkItem(const ItemPackage& record, bool isFile) {
  // A batch fails on the queue, later than the record that caused it; raising here stops the scan
  // at its next record instead of queueing more work.
  raiseFailure();
  // handOver leaves a new, empty vector behind, so this reserves once per batch.
  if (waiting_.empty()) waiting_.reserve(kCheckBatch);
  waiting_.push_back(Item{record.number(), isFile, record.name(), record.displayName()});
  if (waiting_.size() >= kCheckBatch) handOver();
}

void NameIndexCheck::handOver() {
  if (waiting_.empty()) return;
  // The block owns its items but holds a plain pointer to the check, which is why the destructor
  // has to wait for the queue.
  queue_.async([this, items = std::move(waiting_)] { checkBatch(items); });
  // A moved-from vector has unspecified contents; replacing it makes sure the next batch starts
  // empty.
  waiting_ = std::vector<Item>();
}

void NameIndexCheck::flush() {
  handOver();
  drain();
}

void NameIndexCheck::drain() {
  // The queue is serial, so once an empty block has run, the batches handed over earlier are done.
  // Only then are their count and any failure complete.
  queue_.sync([] {});
  raiseFailure();
}

void NameIndexCheck::raiseFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(failureMutex_);
    // Taken out and cleared under the lock, so one failure is raised once; the rethrow happens
    // after the lock is released.
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void NameIndexCheck::checkBatch(const std::vector<Item>& items) {
  try {
    std::vector<uint32_t> numbers;
    numbers.reserve(items.size());
    for (const Item& item : items) numbers.push_back(item.number);
    std::vector<std::optional<std::string>> names, displayNames;
    // An index that is absent or not open leaves its vector empty, which switches its comparison
    // off below. Results are matched by position: entry i belongs to items[i].
    if (names_ && names_->open()) names = names_->namesOfPackages(numbers);
    if (displayNames_ && displayNames_->open()) displayNames = displayNames_->namesOfPackages(numbers);
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      // An empty optional differs from every string, so a number the index does not know counts as
      // missing just like a wrong name. The else keeps a record with both names wrong from being
      // counted twice.
      if (!names.empty() && names[i] != item.name) {
        noteMissing(item, item.name);
      } else if (!displayNames.empty() && displayNames[i] != item.displayName) {
        noteMissing(item, item.displayName);
      }
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(failureMutex_);
    // Only the first failure is kept until the scan's thread collects it; nothing may escape the
    // block on the queue.
    if (!failure_) failure_ = std::current_exception();
  }
}

void NameIndexCheck::noteMissing(const Item& item, const std::string& name) {
  // Tested before the increment, so counts 0 to 99 are listed, and the 101st missing name is only
  // counted.
  if (missingNamesCount_ < kListedMissing) {
    Logr::log(kLogDetails, missingNamesLogLine(), item.isFile ? "File" : "Folder", PlistValue(name));
  }
  ++missingNamesCount_;
}

std::optional<KLException> NameIndexCheck::unreadableIndexProblem() const {
  // The file names come first, and the first index with a read problem is the one reported. The
  // cast gives both list entries one pointer type.
  for (PackageNames* names : {names_.get(), static_cast<PackageNames*>(displayNames_.get())}) {
    if (!names || !names->open()) continue;
    std::optional<KLException> unread = names->readProblem();
    if (!unread) continue;
    const std::string path = names->scribbleController()->primaryPath()->path();
    LogLine line = Logr::log(kLogCaution, LogLine(), "Names index cannot be read completely");
    Logr::log(kLogDetails, line, "Path", PlistValue(path));
    Logr::log(kLogDetails, line, "Reindex the archive to rebuild it; until then every capture and change fails");
    // Readers get by without the names it lost; a capture or any other writer cannot.
    return KLException(KLException::Data, std::string("names index cannot be read completely: ") + kReindexAdvice)
        .setFlag(".IndexBad")
        .setClass(names->className())
        .setStrPath(path)
        .setCause(*unread);
  }
  return std::nullopt;
}

void NameIndexCheck::finishScan() {
  // Must come before the count is read, since the queue writes it. With 130 missing names, 100
  // were listed and the closing line says 30.
  flush();
  if (missingNamesCount_ <= kListedMissing) return;
  Logr::logFormat(kLogDetails, missingNamesLogLine(), "and %llu additional unindexed file or folder names",
                  static_cast<unsigned long long>(missingNamesCount_ - kListedMissing));
}

}  // namespace kavrell
