#include "catalog/layer/LayerTransparentDetails.h"

#include "catalog/layer/LayerFileInfo.h"

namespace kavrell {

LayerTransparentDetails::LayerTransparentDetails(std::optional<std::string> name)
    : LayerEmptyDetails(std::move(name)), fileList_(LayerSubnodeList::emptyList()) {}

std::shared_ptr<LayerTransparentDetails> LayerTransparentDetails::make(std::optional<std::string> name) {
  return std::make_shared<LayerTransparentDetails>(std::move(name));
}

LayerSubnodeListRef LayerTransparentDetails::storedFileList() const {
  std::lock_guard lock(listLock_);
  return fileList_;
}

void LayerTransparentDetails::setStoredFileList(LayerSubnodeListRef list) {
  std::lock_guard lock(listLock_);
  fileList_ = std::move(list);
}

LayerSubnodeListRef LayerTransparentDetails::fileList() { return storedFileList(); }

bool LayerTransparentDetails::hasFiles() {
  const auto list = fileList();
  return list && list->count() != 0;
}

int64_t LayerTransparentDetails::aggregateSizeOfFiles() {
  const auto list = fileList();
  if (!list) return 0;
  int64_t total = 0;
  for (const auto& node : list->unorderedNodes()) {
    const auto file = std::dynamic_pointer_cast<LayerFileInfo>(node);
    if (file && !file->isDeleted()) total += int64_t(file->totalLength());
  }
  return total;
}

void LayerTransparentDetails::adoptFileInfo(const std::shared_ptr<LayerFileInfo>& fileInfo) {
  // The list may answer itself or a larger one; either way the result is stored. The
  // pointer lock is not held while the list works, only the adoption lock, so readers
  // never wait on an addition.
  std::lock_guard adopting(adoptLock_);
  const auto list = fileList();
  setStoredFileList((list ? list : LayerSubnodeList::emptyList())->mutatedListAddingNode(fileInfo));
}

}  // namespace kavrell
