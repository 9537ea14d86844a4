// EventRootDirectory: the root of a file-system event watcher's tree, named with the
// volume's mount path. Events for the volume's root itself set its flags.
#pragma once

#include "processing/EventDirectory.h"

namespace kavrell {

class EventRootDirectory : public EventDirectory {
 public:
  using EventDirectory::EventDirectory;

  static std::shared_ptr<EventRootDirectory> make(std::string mountPath, uint32_t eventFlags = kNoEvent) {
    return std::make_shared<EventRootDirectory>(std::move(mountPath), eventFlags);
  }

  std::string className() const override { return "EventRootDirectory"; }
};

}  // namespace kavrell
