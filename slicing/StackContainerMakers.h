// The container makers of the stack kinds this library can reach: a configuration of
// the folder kind (type 1) makes a StackURLContainer at the folder its bookmark resolves
// to, the cloud-drive kind (type 2) a StackUbiquitousContainer in its synced folder; the
// S3 kinds (types 3 and 4) make a bucket container. installStackModelSupport() puts them in the configurations' registry at start-up
// (the makers ask the archive reference, which sits above the stack model).
#pragma once

#include <map>
#include <memory>

#include "stacks/StackConfiguration.h"

namespace kavrell {

// A folder container for the configuration's resolved path, its UUID and the
// identifier of its archive; nullptr when the folder or the archive identifier is
// unknown.
std::shared_ptr<StackContainer> makeFolderContainer(const StackConfiguration& configuration);
// The same for a cloud-drive configuration: a container in its synced folder.
std::shared_ptr<StackContainer> makeSyncedFolderContainer(const StackConfiguration& configuration);

// A bucket container for an S3 configuration (types 3 and 4) and the identifier of its
// archive; nullptr when the archive identifier is unknown.
std::shared_ptr<StackContainer> makeBucketContainer(const StackConfiguration& configuration);

// Kind number to maker, for every kind built here.
std::map<int, StackConfiguration::ContainerMaker> builtInContainerMakers();

}  // namespace kavrell
