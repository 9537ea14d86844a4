// Live paths and fully qualified identifiers, for the browser: the identifier of an item
// on this machine (owner, volume, then one name per path component below the volume's
// mount point), and back from an identifier of the archive to the path of the item here
// and its file information.
//
// Names read from an archive never lead elsewhere: a name that is empty, "." or "..", or
// holds "/" or NUL, stands for no item here, and neither does anything below it; nor
// does a name whose volume is not mounted (the path would otherwise come out relative).
// The owner (a ClientIdentifier) stands for nothing on disk and contributes nothing.
//
// Threads: any; the volume lookups read the mount table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

// The mounted volume a volume identifier stands for, or nullptr. The default asks the
// identifier (closestOnlineVolume: the browsable volumes mounted now).
using VolumeResolver = std::function<std::shared_ptr<WBVolumeInfo>(const VolumeIdentifier&)>;

// client, the volume holding the path, then each component below the volume's mount
// point. A relative path is taken from the working folder. Throws as the volume lookup
// does when the path's volume cannot be read.
FullyQualifiedIdentifierRef fullyQualifiedIdentifierWithPath(const std::string& path,
                                                             const ClientIdentifierRef& client);

// What the leaf stands for on disk: none for an owner, the mount point for a volume
// (none when not mounted), else the leaf's name (none when it is no safe name).
std::optional<std::string> fileSystemRepresentation(const FullyQualifiedIdentifier& identifier,
                                                    const VolumeResolver& resolver = {});
// The item's path on this machine, or none.
std::optional<std::string> fileSystemPath(const FullyQualifiedIdentifier& identifier,
                                          const VolumeResolver& resolver = {});
// The file information of the path's hardened real form, or nullptr.
WBFileInfo::Ref fileInfo(const FullyQualifiedIdentifier& identifier, const VolumeResolver& resolver = {});

// Whether a name read from an archive can stand for one entry of a folder.
bool isSafeItemName(const std::string& name);

}  // namespace kavrell
