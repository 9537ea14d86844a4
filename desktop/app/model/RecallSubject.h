// RecallSubject: one item of a recall or restore request, with the facts the checks
// before the command need (its identity in the archive, its names, what kind of node
// it is, whether its captured volume kept ownership, where it came from on this
// machine). ofNode reads them from a browser item once, on the main thread; the checks
// then work on the facts alone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "desktop/app/model/RecallVolumeFacts.h"

namespace kavrell {

class ItemBrowserNode;

struct RecallSubject {
  std::shared_ptr<ItemBrowserNode> node;  // the browser item (its icon); none in tests
  FullyQualifiedIdentifierRef identifier;  // the layer node's
  std::string name;
  std::string displayName;
  bool container = false;    // a folder, package or volume: recalled with its contents
  bool volume = false;       // a captured volume
  bool transparent = false;  // a volume captured only in part (no details of its own)
  bool volumeUsedOwnership = false;  // the captured volume kept ownership
  // The folder that held the item on this machine, when it exists as a folder.
  std::optional<std::string> ownerFolder;
  // The mounted volume closest to the item's captured volume.
  std::optional<RecallVolumeFacts> onlineVolume;

  // The facts of a browser item; an item without a layer node gives no identifier.
  static RecallSubject ofNode(const std::shared_ptr<ItemBrowserNode>& node);
};

}  // namespace kavrell
