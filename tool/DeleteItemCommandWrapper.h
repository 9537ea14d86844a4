// DeleteItemCommandWrapper: the delete verb ("delete <archive> <item> ..."). Erases the
// items named by the positional arguments (or the lines of an item list) from every layer
// of the archive; an owner alone is an item too. At least one item is required.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <cstdint>
#include <string>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class DeleteItemCommandWrapper : public RepositoryCommandWrapper {
 public:
  static constexpr const char* kMissingItems = "Missing items to delete.";

  explicit DeleteItemCommandWrapper(const ToolVerbProfile& profile);

  bool acceptsOwnerItems() const override { return true; }
  bool acceptNonOptionItemsFromList() const override { return true; }
  // Each argument is an item, handed to the command at once.
  void parseNonOptionArgument(const std::string& argument) override;
  // Refuses a run without items, before anything is opened.
  void setup() override;

  uint64_t itemCount() const { return itemCount_; }

 private:
  uint64_t itemCount_ = 0;
};

}  // namespace kavrell
