// StackContainerFolder: a folder of a stack container's tree. It lists its storage
// through the container once, on first use, and afterwards changes only through the
// container's own operations (promises, creations, removals, moves), so it shows
// storage as it was when first listed plus this process's changes.
//
// Threads: the children are guarded by the process-wide tree lock; a second caller of
// an unlisted folder waits until the first listing has finished. At most one child has
// a given name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stacks/StackContainerItem.h"

namespace kavrell {

class StackContainerFile;

class StackContainerFolder : public StackContainerItem {
 public:
  using Ref = std::shared_ptr<StackContainerFolder>;

  explicit StackContainerFolder(std::string name) : StackContainerItem(std::move(name)) {}
  static Ref make(std::string name) { return std::make_shared<StackContainerFolder>(std::move(name)); }

  StackContainerItem::Ref copy() const override { return make(name()); }
  bool isFolder() const override { return true; }

  // The children, listed from storage on first use.
  std::vector<StackContainerItem::Ref> items();
  std::vector<std::shared_ptr<StackContainerFile>> files();
  std::vector<Ref> folders();
  // The container's listing of this folder (promises one item per child found).
  void readContents();

  StackContainerItem::Ref itemNamed(const std::string& name);
  Ref folderNamed(const std::string& name);
  std::shared_ptr<StackContainerFile> fileNamed(const std::string& name);
  Ref promiseSubfolderWithName(const std::string& name);
  std::shared_ptr<StackContainerFile> promiseSubfileWithName(const std::string& name);
  // The promised subfolder, created in storage.
  Ref createSubfolderWithName(const std::string& name);

  // Replaces the child of the same name in place, or appends the item.
  void attachItem(const StackContainerItem::Ref& item);
  // Removes that very object from the children.
  void detachItem(const StackContainerItem* item);
  // Detaches, depth first, every subfolder holding only such subfolders; answers
  // whether this folder is now empty. Storage is not touched.
  bool trimEmptySubfolders();

 private:
  std::recursive_mutex listingLock_;  // held by the first listing
  std::optional<std::vector<StackContainerItem::Ref>> children_;
};

}  // namespace kavrell
