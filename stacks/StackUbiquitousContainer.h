// StackUbiquitousContainer: the container of a cloud-drive stack, kept in a synced folder
// (a folder that a sync client or a file-system mount keeps level with a cloud service).
// It is a folder container with the cloud drive's rules that still mean something here:
// parts of 128 MiB whatever the volume, no full data verification (what the local side
// reads says nothing of the far side), nothing done to the folder after it is made, and
// a full quota or volume reported as "container storage full". The mount fetches files
// on demand and uploads on its own: nothing here waits for or confirms an upload.
//
// Ownership and threads: as StackURLContainer.
#pragma once

#include <memory>
#include <string>

#include "stacks/StackURLContainer.h"

namespace kavrell {

class StackUbiquitousContainer : public StackURLContainer {
 public:
  // As StackURLContainer::make.
  static std::shared_ptr<StackUbiquitousContainer> make(const std::string& containerPath, const std::string& stackID,
                                                        const std::string& repositoryID);
  using StackURLContainer::StackURLContainer;

  bool allowsFullVerify() const override { return false; }
  int64_t stackPartSizeLimit() override { return kDefaultPartSizeLimit; }
  // A sync client must see the folder as it is: no hidden extension, no exclusions.
  void didCreateContainer() override {}
};

}  // namespace kavrell
