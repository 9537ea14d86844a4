// LayerTransparentDetails: named details that also hold a folder's file entries
// (LayerFileInfo nodes). The file list starts as the shared empty list and is never
// edited in place: adopting a file stores the list with the entry added.
//
// Threads: the list pointer is read and replaced atomically; adoptions are serialised
// among themselves (one read-modify-write at a time), so none is lost.
#pragma once

#include <mutex>

#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

class LayerFileInfo;

class LayerTransparentDetails : public LayerEmptyDetails {
 public:
  explicit LayerTransparentDetails(std::optional<std::string> name);
  static std::shared_ptr<LayerTransparentDetails> make(std::optional<std::string> name);

  std::string className() const override { return "LayerTransparentDetails"; }
  // Whether fileList() is not empty (reads the file list where the kind reads lazily).
  bool hasFiles() override;
  LayerSubnodeListRef fileList() override;
  // Sum of the total lengths of the entries of fileList() that are not deleted.
  int64_t aggregateSizeOfFiles() override;

  // Stores the file list with the entry added.
  void adoptFileInfo(const std::shared_ptr<LayerFileInfo>& fileInfo);

 protected:
  // The list as stored (no lazy reading).
  LayerSubnodeListRef storedFileList() const;
  void setStoredFileList(LayerSubnodeListRef list);

 private:
  mutable std::mutex listLock_;  // guards fileList_ (the pointer only)
  std::mutex adoptLock_;         // one adoption at a time
  LayerSubnodeListRef fileList_;
};

}  // namespace kavrell
