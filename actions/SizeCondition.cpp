/*
 * Turns an amount, a scale and a relationship into a byte threshold and compares a measured size
 * with it. One condition measures the free space of the volume holding the repository, the other
 * adds up the files inside the repository. Whenever the size cannot be determined the test answers
 * no, so a failed measurement never triggers the condition. Sums and products are made in 128 bits
 * and capped to 64.
 */
#include "actions/SizeCondition.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

namespace {

// Units are decimal: a gigabyte is 1,000,000,000 bytes, not 2 to the 30th. An unknown scale counts
// in single bytes.
uint64_t bytesPerUnit(int64_t scale) {
  switch (scale) {
    case SizeCondition::kMegabytes: return 1000000ULL;
    case SizeCondition::kGigabytes: return 1000000000ULL;
    case SizeCondition::kTerabytes: return 1000000000000ULL;
    default: return 1;
  }
}

uint64_t saturated(unsigned __int128 value) {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(value);
}

std::optional<std::string> repositoryPath(const ActionConditionInfoRef& info) {
  RepositoryReference::Ref reference = info ? info->repositoryReference() : nullptr;
  return reference ? reference->path() : std::nullopt;
}

}  // namespace

int64_t SizeCondition::amount() const {
  int64_t stored = intParameterForKey("amount", 10);
  // Clamped again on reading because the scale may have changed since the amount was stored: 500
  // stored with gigabytes reads as 100 once the scale is percent.
  return std::clamp<int64_t>(stored, 1, scale() == kPercent ? 100 : std::numeric_limits<int64_t>::max());
}

void SizeCondition::setAmount(int64_t amount) {
  // The upper limit follows the scale at the time of the call, so set the scale first: 500 set
  // under percent is stored as 100 and stays 100 after a change to gigabytes.
  setIntParameter(std::clamp<int64_t>(amount, 1, scale() == kPercent ? 100 : std::numeric_limits<int64_t>::max()),
                  "amount");
}

uint64_t SizeCondition::sizeRelativeTo(uint64_t total) const {
  auto units = (unsigned __int128)uint64_t(amount());
  // Multiplying before dividing keeps the precision, and 128 bits hold the product: 15 percent of
  // 2,000,000,000 is 30,000,000,000 / 100 = 300,000,000 bytes.
  if (scale() == kPercent) return saturated(units * total / 100);
  return saturated(units * bytesPerUnit(scale()));
}

bool SizeCondition::compares(uint64_t size, uint64_t total) const {
  uint64_t threshold = sizeRelativeTo(total);
  // Both comparisons are strict, so a size equal to the threshold satisfies neither. Any
  // relationship other than 0 means more than.
  return relationship() == 0 ? size < threshold : size > threshold;
}

std::string SizeCondition::description() const {
  // A percentage has no total to relate to here and is shown as it is; for the other scales the
  // total is not used, so 0 will do.
  std::string threshold = scale() == kPercent ? std::to_string(amount()) + "%" : stringWithReadableSize(sizeRelativeTo(0));
  return descriptionAction() + (relationship() == 0 ? " less than " : " more than ") + threshold;
}

std::map<std::string, ActionCondition::ParameterType> SizeCondition::parameterTypes() const {
  return {{"amount", ParameterType::Number}, {"scale", ParameterType::Number}, {"relationship", ParameterType::Number}};
}

bool CancelFreeCondition::test() const {
  std::optional<std::string> path = repositoryPath(actionInfo());
  if (!path) return false;
  try {
    WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(*path);
    return volume && compares(volume->freeBytes(), volume->totalBytes());
  } catch (const KLException&) {
    return false;
  }
}

int64_t RepositorySizeCondition::scale() const {
  int64_t stored = intParameterForKey("scale", kGigabytes);
  // Percent has no meaning for a repository's own size, so a stored percent reads as gigabytes
  // with the amount unchanged.
  return stored == kPercent ? kGigabytes : stored;
}

void RepositorySizeCondition::setScale(int64_t scale) {
  setIntParameter(scale == kPercent ? kGigabytes : scale, "scale");
}

bool RepositorySizeCondition::test() const {
  ActionConditionInfoRef info = actionInfo();
  RepositoryReference::Ref reference = info ? info->repositoryReference() : nullptr;
  if (!reference || !reference->valid()) return false;
  std::optional<std::string> path = reference->path();
  std::optional<uint64_t> size = path ? logicalSizeIncludingSubdirectories(*path) : std::nullopt;
  // The total matters only for percent, which this class's scale never returns.
  return size && compares(*size, 0);
}

std::optional<uint64_t> RepositorySizeCondition::logicalSizeIncludingSubdirectories(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Folders that may not be read are skipped and add nothing, so the result can be lower than the
  // real size.
  fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  unsigned __int128 total = 0;
  for (; entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    if (error) return std::nullopt;
    // The status is that of the link itself, so symbolic links are not counted as the files they
    // point to.
    fs::file_status status = entry->symlink_status(error);
    if (!error && fs::is_regular_file(status)) total += entry->file_size(error);
    // A failed size query returns a huge number that has already been added, so the total must be
    // dropped at once.
    if (error) return std::nullopt;
  }
  // A failed increment moves the iterator to the end and leaves the loop, so without this check a
  // partial total would pass as complete.
  if (error) return std::nullopt;
  return saturated(total);
}

}  // namespace kavrell
