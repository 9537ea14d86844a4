// RepairPlantedItems: before an in-place repair opens the archive, takes away what stands
// where a file the repair writes again belongs but is not a regular file (a symbolic link,
// a pipe, a device), so that the repair puts a regular file there. The entry is removed,
// never followed or opened. The data file holds what the archive keeps and cannot be made
// again: it is left to the archive's open, which fails naming it as not a regular file.
// A checksum or code file is made again only by a repair that regenerates the codes.
#pragma once

#include <string>

namespace kavrell {

class RepairPlantedItems {
 public:
  // The archive folder at `folder`; `dataFileName` names its data file. With
  // `companionsReplaced` (a repair that removes the correction codes, or one that writes
  // them again from the data) the checksum and code files are taken away too.
  RepairPlantedItems(std::string folder, std::string dataFileName, bool companionsReplaced = false);

  // Removes every such entry (a file with other hard links too), logging each; raises
  // "IO" when one cannot be removed, and "IO" naming the way that works (reindex,
  // -o regenerate or --recover) for one at the layer index or a checksum or code file.
  void remove() const;

  // Whether the repair makes the file of that name again when it is missing: the
  // indexes but the layer index, and the settings.
  bool isRemade(const std::string& name) const;

 private:
  bool isCompanion(const std::string& name) const;
  void refuseWithTheWayThatWorks(const std::string& name, const std::string& path) const;

  std::string folder_;
  std::string dataFileName_;
  bool companionsReplaced_;
};

}  // namespace kavrell
