// StackContainerItem: one item (folder or file) of a stack container's tree. Items are
// light in-memory objects: a name, a place in the tree and a number a reader attaches;
// they never touch storage themselves but ask their container, which each back end
// implements.
//
// Scribble names: "name.ext" has the stand-by name "name_scribble.ext", a name without
// extension "name_scribble". A scribble item is written in full and then moved onto
// the real one, so a reader never sees half of it.
//
// Ownership and threads: items are held by std::shared_ptr (make them with the
// subclasses' factories). The owner (enclosing folder, or the container for the root)
// is held weakly, so an item never keeps its folder or container alive. The children
// of every folder are guarded by one process-wide tree lock; names and numbers are
// atomic fields; one operation uses a file item at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kavrell {

class StackContainer;
class StackContainerFolder;

class StackContainerItem : public std::enable_shared_from_this<StackContainerItem> {
 public:
  using Ref = std::shared_ptr<StackContainerItem>;

  static constexpr const char* kScribbleSuffix = "_scribble";
  static bool isScribbleName(const std::string& name);
  static std::string scribbleNameFromName(const std::string& name);

  explicit StackContainerItem(std::string name) : name_(std::move(name)) {}
  StackContainerItem(const StackContainerItem&) = delete;
  StackContainerItem& operator=(const StackContainerItem&) = delete;
  virtual ~StackContainerItem() = default;

  // A new unattached item of the same class with the same name only.
  virtual Ref copy() const = 0;
  virtual bool isFile() const { return false; }
  virtual bool isFolder() const { return false; }

  std::string name() const;
  // Renames in the tree only.
  void setName(std::string name);
  uint64_t number() const { return number_.load(); }
  void setNumber(uint64_t number) { number_.store(number); }

  // The enclosing folder's containerPath, or "" for the root.
  std::string subPath() const;
  // The path in the container layout: subPath and name joined by "/" (the root: its name).
  std::string containerPath() const;
  std::shared_ptr<StackContainer> container() const;
  std::shared_ptr<StackContainerFolder> enclosingFolder() const { return folder_.lock(); }
  bool isScribble() const { return isScribbleName(name()); }

  // The enclosing folder's item with this item's scribble name, or a new copy so named,
  // attached to the folder. Storage is not touched.
  Ref promiseScribbleVersion();
  // Removes the item from storage (the container's removeItem).
  void remove();
  // Leaves the enclosing folder; the item then has no owner.
  void detach();
  void relocateTo(const std::shared_ptr<StackContainerFolder>& folder);
  // Owned by a container as its root.
  void becomeRootOf(const std::shared_ptr<StackContainer>& container);
  // Owned by and attached to the folder.
  void attachTo(const std::shared_ptr<StackContainerFolder>& folder);

  // The same object, or an item with an equal containerPath.
  bool isEqual(const StackContainerItem& other) const;

 private:
  mutable std::mutex nameLock_;
  std::string name_;
  std::atomic<uint64_t> number_{0};
  std::weak_ptr<StackContainerFolder> folder_;
  std::weak_ptr<StackContainer> rootOf_;
};

}  // namespace kavrell
