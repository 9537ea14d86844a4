/*
 * Switches a status between showing its task and showing the item at work. Setting an item name
 * raises the alternate flag, while setting a task or clearing the item lowers it. Icons pass
 * through two setters that call each other: a number may be resolved to data, and missing data
 * falls back to number 0.
 */
#include "status/ItemCommandStatus.h"

namespace kavrell {

std::shared_ptr<ItemCommandStatus> ItemCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                           const std::string& description) {
  // The description is passed twice, the second time as the verb.
  return make(std::move(monitor), description, description);
}

std::shared_ptr<ItemCommandStatus> ItemCommandStatus::make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                           const std::string& description, const std::string& verb) {
  auto status = makeStatus<ItemCommandStatus>(description, std::move(monitor));
  status->setItemVerb(verb);
  return status;
}

void ItemCommandStatus::setTaskDescription(const std::string& task) {
  setHasAlternateDescription(false);
  ByteRateCommandStatus::setTaskDescription(task);
}

void ItemCommandStatus::setItemVerb(const std::string& verb) { setStatusValue("verb", verb); }

void ItemCommandStatus::setItemName(const std::string& name) {
  setHasAlternateDescription(true);
  setStatusValue("item", name);
}

void ItemCommandStatus::setItemName(const std::string& name, uint32_t iconPackageNumber) {
  setItemName(name);
  setItemIconPackageNumber(iconPackageNumber);
}

void ItemCommandStatus::setItemName(const std::string& name, std::shared_ptr<const std::vector<uint8_t>> iconData) {
  setItemName(name);
  setItemIconData(std::move(iconData));
}

void ItemCommandStatus::clearAlternateDescription() {
  setStatusValue("item", std::string());
  setItemIconPackageNumber(0);
  // Last, so the listener shows the task again.
  setHasAlternateDescription(false);
}

void ItemCommandStatus::setItemIconPackageNumber(uint32_t number) {
  // Excluding 0 also ends the fallback: when the source has no data, setItemIconData(null) calls
  // back with 0, which goes straight to publishing instead of a second lookup.
  if (number != 0 && iconCache_ && !IsGenericIconNumber(number)) {
    setItemIconData(iconCache_->iconData(number));
    return;
  }
  // The cast to signed 32 bits comes first, so 0xFFFFFF01 is published as -255 and not as
  // 4294967041.
  setStatusValue("icon", int64_t(int32_t(number)));
}

void ItemCommandStatus::setItemIconData(std::shared_ptr<const std::vector<uint8_t>> data) {
  if (!data) {
    setItemIconPackageNumber(0);
    return;
  }
  setStatusValue("icon", PlistData(*data));
}

}  // namespace kavrell
