// StackURLContainer: a stack container kept as an ordinary folder on a mounted volume,
// local or network. Items are reached from the folder that holds the container folder
// by descriptor, one name at a time, never through a symbolic link; listings leave
// links out.
//
// Durability: a part file reaches the device when its stream ends, before any index
// names it; index and property-list files are written beside their place and renamed
// into it (StackFiles); a folder is synced before it is moved, and the folders on both
// sides after. A folder moved onto a non-empty folder exchanges places with it
// (renameat2 RENAME_EXCHANGE) and the old one is then removed.
//
// Ownership and threads: as StackContainer. Two streams of one container may be open
// at once (one ending, one being written).
#pragma once

#include <atomic>
#include <string>

#include "platform/OwnedDescriptor.h"
#include "stacks/StackContainer.h"

namespace kavrell {

class StackURLContainer : public StackContainer {
 public:
  static constexpr int64_t kLocalPartSizeLimit = 536870912;  // 512 MiB
  // The point between exchanging a slice folder with the one it replaces and removing
  // the replaced one (a named FileCalls point, for crash tests).
  static constexpr const char* kExchangedPoint = "stack.folder.exchanged";

  // A container at `containerPath` (made absolute against the working folder). Raises
  // "IO" "invalid container name" for a path whose last name is "", "/", "." or "..".
  static std::shared_ptr<StackURLContainer> make(const std::string& containerPath, const std::string& stackID,
                                               const std::string& repositoryID);
  struct Private {};
  StackURLContainer(Private, std::string parentPath, StackContainerIdentity identity)
      : StackContainer(std::move(identity)), parentPath_(std::move(parentPath)) {}

  // The folder holding the container folder.
  const std::string& parentPath() const { return parentPath_; }
  std::string rootPath() const { return parentPath_ + "/" + identity().containerName; }
  std::string pathOfItem(const StackContainerItem& item) const;
  // Parts fill up at 512 MiB on a local volume, 128 MiB on a network one (by isLocal,
  // and every FUSE file system counts as network).
  static int64_t partSizeLimitForVolume(bool isLocal, const std::string& fileSystemType);
  // The folder at a container path (the parent of the root for ""), opened by walking
  // one name at a time without following links; raises "IO" with the errno.
  int openFolder(const std::string& containerPath) const;
  // The item's enclosing folder so opened; a failure raises "IO" with the reason.
  int openFolderFor(const std::string& reason, const StackContainerItem& item) const;

  bool allowsFullVerify() const override { return true; }
  // An exclusive flock on the container folder, held until endSession. A file system
  // without flock (some network ones) admits every writer.
  void claimExclusiveUse() override;
  void releaseExclusiveUse() override { claim_.reset(); }
  void endSession() override { releaseExclusiveUse(); }
  KLException translateException(const KLException& e, bool& undo) override;
  std::string packageFolderDescription() const override { return rootPath(); }
  void populateStatus(StackContainerStatus& status) override;
  int64_t stackPartSizeLimit() override;

  void readContentsOfFolder(StackContainerFolder& folder) override;
  void createFolder(StackContainerFolder& folder) override;
  void removeItem(StackContainerItem& item) override;
  bool removeEmptyFolder(StackContainerFolder& folder) override;
  ItemRef moveItem(const ItemRef& item, FolderRef folder, std::optional<std::string> name) override;
  std::shared_ptr<StackFileStream> startReadingFile(const FileRef& file) override;
  std::shared_ptr<StackFileStream> startWritingFile(const FileRef& file) override;

 private:
  void replaceFolder(const std::string& from, const std::string& to, const ItemRef& item);
  void syncFolderAt(const std::string& containerPath) const;

  std::string parentPath_;
  std::atomic<int64_t> partSizeLimit_{0};
  OwnedDescriptor claim_;
};


}  // namespace kavrell
