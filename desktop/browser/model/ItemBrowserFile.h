// ItemBrowserFile: the browser node of a file entry of a folder's details. Same
// ownership and threads as ItemBrowserNode.
#pragma once

#include <memory>

#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {

class LayerFileInfo;

class ItemBrowserFile : public ItemBrowserNode {
 public:
  using ItemBrowserNode::ItemBrowserNode;
  std::string className() const override { return "ItemBrowserFile"; }

  // The layer node as a file entry; raises "Bug" when it is none.
  std::shared_ptr<LayerFileInfo> layerFileInfo() const;

  bool isFile() const override { return true; }
  bool isDamaged() const override;
  bool isIncomplete() const override { return isDamaged(); }
  std::optional<std::string> metadataKind() const override;
  std::optional<std::string> dragType() const override;
  std::optional<PlistDate> captureDate() const override;
  int64_t aggregateSize() const override;
  std::shared_ptr<Metadata> metadata() const override;
  int32_t iconPackageNumber() const override;
  int32_t placeholderIconPackageNumber() const override { return kGenericDocumentIcon; }
  bool visibleUsingCriteria(const RepositoryViewCriteria& criteria) const override;
};

}  // namespace kavrell
