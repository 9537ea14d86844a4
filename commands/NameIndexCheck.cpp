// NameIndexCheck: the name indexes against the records.
#include "commands/NameIndexCheck.h"

#include <vector>

#include "catalog/layer/ItemPackage.h"
#include "platform/PlistValue.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

NameIndexCheck::NameIndexCheck(std::shared_ptr<PackageNames> names, std::shared_ptr<PackageDisplayNames> displayNames)
    : names_(std::move(names)), displayNames_(std::move(displayNames)) {}

uint64_t NameIndexCheck::checkForExtraneousNames(PackageIndex& index) {
  LogLine line;
  uint64_t count = 0;
  auto checkIndex = [&](PackageNames* names, const char* kind) {
    if (!names || !names->open()) return;
    names->waitUntilNamesRead();
    std::vector<uint32_t> numbers;
    names->primaries()->enumerateObjectsUsingBlock(
        [&](uint32_t number, const SortedIndexObjects::Object&, bool&) { numbers.push_back(number); });
    for (uint32_t number : numbers) {
      const int packageClass = index.classOfPackage(number);
      if (packageClass == kPackageClassFile || packageClass == kPackageClassDirectory) continue;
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

LogLine NameIndexCheck::missingNamesLogLine() {
  return Logr::logPlaceholder(kLogCaution, LogLine(), "Missing names in index", "absentnames");
}

void NameIndexCheck::checkItem(const ItemPackage& record, bool isFile) {
  std::optional<std::string> mismatch;
  const std::string name = record.name();
  if (names_ && names_->open()) {
    auto indexed = names_->nameOfPackage(record.number());
    if (!indexed || *indexed != name) mismatch = name;
  }
  if (!mismatch && displayNames_ && displayNames_->open()) {
    const std::string display = record.displayName();
    auto indexed = displayNames_->nameOfPackage(record.number());
    if (!indexed || *indexed != display) mismatch = display;
  }
  if (!mismatch) return;
  if (missingNamesCount_ < kListedMissing) {
    Logr::log(kLogDetails, missingNamesLogLine(), isFile ? "File" : "Folder", PlistValue(*mismatch));
  }
  ++missingNamesCount_;
}

void NameIndexCheck::finishScan() {
  if (missingNamesCount_ <= kListedMissing) return;
  Logr::logFormat(kLogDetails, missingNamesLogLine(), "and %llu additional unindexed file or folder names",
                  static_cast<unsigned long long>(missingNamesCount_ - kListedMissing));
}

}  // namespace kavrell
