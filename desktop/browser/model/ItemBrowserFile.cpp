/*
 * Answers the browser's questions about a file entry by reading the LayerFileInfo behind the node.
 * Most overrides go through layerFileInfo(), which checks the type anew on each call and throws
 * for a node of another class. The kind and the drag type instead ask ItemBrowserNode first and
 * supply a fallback when it has no answer.
 */
#include "desktop/browser/model/ItemBrowserFile.h"

#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/metadata/Metadata.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/KLException.h"

namespace kavrell {

std::shared_ptr<LayerFileInfo> ItemBrowserFile::layerFileInfo() const {
  auto node = layerNode();
  auto file = std::dynamic_pointer_cast<LayerFileInfo>(node);
  // The cast gives null both for a missing node and for one of another class; the "Class" detail
  // tells them apart, with "nil" for the first.
  if (!file) {
    throw KLException(KLException::Bug, "object is not of the expected class")
        .setDetail(PlistValue("LayerFileInfo"), "Expected")
        .setDetail(PlistValue(node ? node->className() : std::string("nil")), "Class");
  }
  return file;
}

bool ItemBrowserFile::isDamaged() const { return layerFileInfo()->hasPackageFlags(LayerPackageFlags::kDamaged); }

std::optional<std::string> ItemBrowserFile::metadataKind() const {
  // Items captured here carry no document kind: they read "File", like those without
  // metadata.
  auto kind = ItemBrowserNode::metadataKind();
  return kind && !kind->empty() ? kind : std::optional<std::string>("File");
}

std::optional<std::string> ItemBrowserFile::dragType() const {
  auto type = ItemBrowserNode::dragType();
  return type ? type : std::optional<std::string>("doc");
}

std::optional<PlistDate> ItemBrowserFile::captureDate() const { return layerFileInfo()->captureDate(); }

int64_t ItemBrowserFile::aggregateSize() const {
  auto file = layerFileInfo();
  // An excluded file answers -1 in place of a length, so callers must not add this value up
  // unchecked.
  return file->excluded() ? -1 : file->totalLength();
}

std::shared_ptr<Metadata> ItemBrowserFile::metadata() const { return layerFileInfo()->metadata(); }

int32_t ItemBrowserFile::iconPackageNumber() const { return static_cast<int32_t>(layerFileInfo()->iconPackageNumber()); }

bool ItemBrowserFile::visibleUsingCriteria(const RepositoryViewCriteria& criteria) const {
  // The file test runs first; the base class's search filter is asked only for files that pass it.
  return criteria.shouldDisplayFile(*layerFileInfo()) && ItemBrowserNode::visibleUsingCriteria(criteria);
}

}  // namespace kavrell
