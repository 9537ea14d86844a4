// ItemCommandStatus: a byte-rate status that can show the item at work in place of its
// task: a verb ("verb"), the item's name ("item") and its icon ("icon": icon data, or the
// icon package number when no data is at hand; 0 for none).
//
// Threads: as CommandStatus. The icon source is set before the status is used.
#pragma once

#include "status/ByteRateCommandStatus.h"
#include "status/ItemIconSource.h"

namespace kavrell {

class ItemCommandStatus : public ByteRateCommandStatus {
 public:
  ItemCommandStatus(ConstructionKey key, std::shared_ptr<CommandStatusMonitoring> monitor)
      : ByteRateCommandStatus(key, std::move(monitor)) {}

  // The description is also the verb.
  static std::shared_ptr<ItemCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                 const std::string& description);
  static std::shared_ptr<ItemCommandStatus> make(std::shared_ptr<CommandStatusMonitoring> monitor,
                                                 const std::string& description, const std::string& verb);

  // Shows the task again in place of the item.
  void setTaskDescription(const std::string& task) override;

  void setItemVerb(const std::string& verb);
  // Shows the item in place of the task.
  void setItemName(const std::string& name);
  void setItemName(const std::string& name, uint32_t iconPackageNumber);
  void setItemName(const std::string& name, std::shared_ptr<const std::vector<uint8_t>> iconData);
  // Shows the task again, with an empty item name and no icon.
  void clearAlternateDescription();

  void setLocalIconCache(std::shared_ptr<ItemIconSource> iconCache) { iconCache_ = std::move(iconCache); }
  // With an icon source, a stored (not generic) icon is published as its data;
  // otherwise the number itself, as a signed 32-bit value.
  void setItemIconPackageNumber(uint32_t number);
  // Null data is icon number 0.
  void setItemIconData(std::shared_ptr<const std::vector<uint8_t>> data);

 private:
  std::shared_ptr<ItemIconSource> iconCache_;
};

}  // namespace kavrell
