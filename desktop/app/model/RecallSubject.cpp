/*
 * Reduces a browser item to the plain facts that the recall and restore checks work on. The names
 * come from the browser item, the identity and kind from its layer node, and the ownership and
 * mounted volume from the volume node that the layer node is or belongs to. Whatever cannot be
 * found keeps its default.
 */
#include "desktop/app/model/RecallSubject.h"

#include <sys/stat.h>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "commands/RestoreCommand.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "foundation/Logr.h"

namespace kavrell {
namespace {

// Ownership counts as kept unless the details are there and carry the flag, so a volume without
// details gives true.
bool volumeKeptOwnership(LayerVolumeNode& volume) {
  auto details = volume.resolvedDetails();
  return !(details && details->hasPackageFlags(RestoreCommand::kNoOwnershipFlag));
}

// The owner's folder on this machine, only when it is a real folder (never a link).
std::optional<std::string> folderOfOwner(const LayerNodeRef& node) {
  auto owner = node->owner();
  auto identifier = owner ? owner->fullyQualifiedIdentifier() : nullptr;
  if (!identifier) return std::nullopt;
  std::optional<std::string> path = fileSystemPath(*identifier);
  struct stat info {};
  if (!path || ::lstat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return path;
}

}  // namespace

// Facts are filled in stages, and each early return hands back what is known so far: no node gives
// an empty subject, no layer node gives just the names and the container flag.
RecallSubject RecallSubject::ofNode(const std::shared_ptr<ItemBrowserNode>& node) {
  RecallSubject subject;
  subject.node = node;
  if (!node) return subject;
  subject.name = node->name();
  subject.displayName = node->displayName();
  subject.container = node->isContainer();
  LayerNodeRef layerNode = node->layerNode();
  if (!layerNode) return subject;
  subject.identifier = layerNode->fullyQualifiedIdentifier();
  if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(layerNode)) {
    subject.container = true;
    subject.transparent = container->isTransparent();
  }
  auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(layerNode);
  subject.volume = volume != nullptr;
  // A volume node is its own captured volume and gets no owner folder; any other item asks for the
  // volume above it.
  if (!volume) {
    volume = layerNode->volumeNode();
    subject.ownerFolder = folderOfOwner(layerNode);
  }
  if (volume) {
    subject.volumeUsedOwnership = volumeKeptOwnership(*volume);
    // A failed lookup costs only the online volume; the facts read before it are still returned.
    try {
      if (auto id = volume->volumeID()) subject.onlineVolume = RecallVolumeFacts::of(id->closestOnlineVolume());
    } catch (const KLException& e) {
      Logr::log(kLogDebug, e);
    }
  }
  return subject;
}

}  // namespace kavrell
