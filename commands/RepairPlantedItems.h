// RepairPlantedItems: before an in-place repair opens the archive, takes away what stands
// where a file the repair writes again belongs but is not a regular file (a symbolic link,
// a pipe, a device), so that the repair puts a regular file there. The entry is removed,
// never followed or opened. The data file holds what the archive keeps and cannot be made
// again: it is left to the archive's open, which fails naming it as not a regular file.
#pragma once

#include <string>

namespace kavrell {

class RepairPlantedItems {
 public:
  // The archive folder at `folder`; `dataFileName` names its data file.
  RepairPlantedItems(std::string folder, std::string dataFileName);

  // Removes every such entry, logging each; raises "IO" when one cannot be removed.
  void remove() const;

  // Whether the repair makes the file of that name again when it is missing: the
  // indexes but the layer index, and the settings.
  bool isRemade(const std::string& name) const;

 private:
  std::string folder_;
  std::string dataFileName_;
};

}  // namespace kavrell
