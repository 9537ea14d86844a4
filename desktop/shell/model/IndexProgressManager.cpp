/*
 * Turns the progress of a repair or reindex into the texts of the sheet's fields. beginProgress
 * resets them, then each update rewrites only the fields whose keys it carries; both pass on to
 * the base class afterwards. Alerts take the other direction: the base class chooses first and the
 * result is adjusted here.
 */
#include "desktop/shell/model/IndexProgressManager.h"

#include "foundation/HumanReadableString.h"

namespace kavrell {

void IndexProgressManager::beginProgress() {
  setField(kAmountField, "");
  for (const char* field : {kVarnixCountField, kFileCountField, kFolderCountField, kLayerCountField})
    setField(field, "0");
  ExclusiveProgressManager::beginProgress();
}

void IndexProgressManager::commandProgressDidUpdate(const PlistDictionary& update) {
  // A missing key and a none value both give null, so the field keeps its last text. The pointer
  // refers into the update and is valid only during this call.
  auto given = [&update](const char* key) -> const PlistValue* {
    auto found = update.find(key);
    return found == update.end() || found->second.isNone() ? nullptr : &found->second;
  };
  if (const PlistValue* bytes = given("bytes")) setField(kAmountField, stringWithReadableSize(bytes->unsignedValue()));
  const std::pair<const char*, const char*> counts[] = {{"varnia", kVarnixCountField},
                                                        {"files", kFileCountField},
                                                        {"folders", kFolderCountField},
                                                        {"layers", kLayerCountField}};
  for (const auto& [key, field] : counts)
    if (const PlistValue* count = given(key)) setField(field, stringWithReadableLongLong(count->intValue()));
  ExclusiveProgressManager::commandProgressDidUpdate(update);
}

std::optional<ProgressAlertChoice> IndexProgressManager::chooseAlertForException(const KLException& exception) {
  std::optional<ProgressAlertChoice> choice = ExclusiveProgressManager::chooseAlertForException(exception);
  if (!choice) return choice;
  auto command = exception.details().find(".Command");
  const bool reindex = command != exception.details().end() && command->second.stringValue() == "reindex";
  // The erase stands last so that it runs only for a hard reindex failure; its count tells whether
  // a reindex was offered, and without one no repair is added.
  if (reindex && exception.isHard() && choice->actions.erase(kAlertActionReindex) != 0)
    choice->actions.insert(kAlertActionRepair);
  return choice;
}

}  // namespace kavrell
