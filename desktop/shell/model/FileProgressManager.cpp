/*
 * Turns a capture's progress updates into the three text fields of its sheet and picks the alert
 * when it fails. beginProgress blanks the fields before the base class begins. Each update then
 * rewrites just the fields whose keys it carries, so the others keep their last text, and the base
 * class handles the same update afterwards.
 */
#include "desktop/shell/model/FileProgressManager.h"

#include "foundation/HumanReadableString.h"

namespace kavrell {

namespace {

// Treats a key holding a none value like a missing one; the pointer lives only as long as the
// update.
const PlistValue* given(const PlistDictionary& update, const char* key) {
  auto found = update.find(key);
  return found == update.end() || found->second.isNone() ? nullptr : &found->second;
}

}  // namespace

void FileProgressManager::beginProgress() {
  setField(kItemCountField, "");
  setField(kByteCountField, "");
  setField(kRateField, "");
  ExclusiveProgressManager::beginProgress();
}

void FileProgressManager::commandProgressDidUpdate(const PlistDictionary& update) {
  if (const PlistValue* items = given(update, "items")) {
    const int64_t count = items->intValue();
    setField(kItemCountField,
             count == 0 ? "" : stringWithReadableLongLong(count) + (count == 1 ? " item" : " items"));
  }
  // Read before "bytes" so that a share in the same update reaches the size text. The value is
  // kept, since a later update may bring bytes without it.
  if (const PlistValue* duplicate = given(update, "dup")) percentDuplicate_ = duplicate->unsignedValue();
  if (const PlistValue* bytes = given(update, "bytes")) {
    std::string size = stringWithReadableSize(bytes->unsignedValue());
    if (percentDuplicate_ != 0) size += ", " + std::to_string(percentDuplicate_) + "% duplicate";
    setField(kByteCountField, std::move(size));
  }
  if (const PlistValue* rate = given(update, "rate"))
    setField(kRateField, stringWithReadableSize(rate->unsignedValue()) + "/min");
  ExclusiveProgressManager::commandProgressDidUpdate(update);
}

std::optional<ProgressAlertChoice> FileProgressManager::chooseAlertForException(const KLException& exception) {
  if (auto info = AlertInfoForFileException(&exception)) {
    const std::vector<uint32_t> codes = info->actionCodes();
    return ProgressAlertChoice{info, std::set<uint32_t>(codes.begin(), codes.end())};
  }
  return ExclusiveProgressManager::chooseAlertForException(exception);
}

}  // namespace kavrell
