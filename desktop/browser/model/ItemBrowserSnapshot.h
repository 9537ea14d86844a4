// ItemBrowserSnapshot: what an item view shows of an archive, by identity, so that the
// view can come back to it after the archive closes and opens again: the browser root
// and the selected items as fully qualified identifiers, and (ListViewSnapshot) the
// expanded rows of the list. It names the view-controller class that took it
// ("author"); only a controller of that class, or one derived from it, takes it back.
//
// Keyed coding: "author" (text), "root" (a FullyQualifiedIdentifier; absent for the
// archive top), "selection" and, for the list, "expanded" (arrays of identifiers).
// Decoding allows only these classes; damage raises "Data" with ".DataBad".
//
// Fabricated snapshots select items given by path (opening the client on items to
// reveal): the root is the items' closest common container and the selection its
// direct children among them.
//
// A snapshot is a value the view controller owns; it is built and read on the main
// thread, and may be read from any thread once built.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "foundation/KeyValueObserving.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {

class ItemBrowserSnapshot;
class ItemViewController;
using ItemBrowserSnapshotRef = std::shared_ptr<ItemBrowserSnapshot>;
using FullyQualifiedIdentifierList = std::vector<FullyQualifiedIdentifierRef>;

class ItemBrowserSnapshot : public PlistObject {
 public:
  static constexpr const char* kClassName = "ItemBrowserSnapshot";
  static constexpr const char* kAuthorKey = "author";
  static constexpr const char* kRootKey = "root";
  static constexpr const char* kSelectionKey = "selection";
  // Reason of the exception of fabricateSelectedItems for items on no common container.
  static constexpr const char* kNoCommonContainerReason = "Selected items don't share a common container";

  explicit ItemBrowserSnapshot(std::string controllerClassName = {});
  ~ItemBrowserSnapshot() override;

  // The class name of the view controller that took the snapshot.
  const std::string& controllerClassName() const { return controllerClassName_; }
  void setControllerClassName(std::string name) { controllerClassName_ = std::move(name); }
  // nullptr: the archive top.
  const FullyQualifiedIdentifierRef& rootNodeID() const { return rootNodeID_; }
  void setRootNodeID(FullyQualifiedIdentifierRef root) { rootNodeID_ = std::move(root); }
  // In selection order.
  const FullyQualifiedIdentifierList& selectedItemIDs() const { return selectedItemIDs_; }
  void setSelectedItemIDs(FullyQualifiedIdentifierList ids) { selectedItemIDs_ = std::move(ids); }

  // Records the controller's browser root and selection, by identifier.
  virtual void snapViewController(ItemViewController& controller);
  // Selects, in order, the recorded items that the current root still holds (found
  // through its children, loading them); the root itself is not applied here.
  virtual void restoreViewController(ItemViewController& controller) const;

  // Whether the view controller may take the snapshot: its class (as its key-path
  // registry names it) is the author's or derives from it.
  bool compatibleWithViewController(const KeyValueObservable& controller) const;

  // Makes the snapshot select the items at the given absolute paths on this machine, as
  // this installation's captures name them.
  void fabricateSelectedItems(const std::vector<std::string>& paths);
  // The same with the identifiers given by identifierForPath
  // gives an item's identifier (owner, volume, then the path below the volume's mount
  // point; nullptr when it has none, which the caller's paths should not contain).
  // Items without a common container raise "NSGenericException" with
  // kNoCommonContainerReason; the snapshot is then unchanged.
  void fabricateSelectedItems(const std::vector<std::string>& paths,
                              const std::function<FullyQualifiedIdentifierRef(const std::string&)>& identifierForPath);
  // root becomes the root; the selection is the identifiers one level below it, in
  // order (deeper ones and those elsewhere are left out).
  void fabricateSelection(const FullyQualifiedIdentifierList& identifiers, FullyQualifiedIdentifierRef root);

  // ---- Coding ----
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  // Registers the four snapshot classes and the identifiers they hold.
  static void registerForKeyedCoding();
  // The classes a snapshot archive may hold.
  static KeyedUnarchiver::ClassSet allowedClasses();
  // A keyed archive of the snapshot (secure coding), and back. Data that is no snapshot
  // archive raises "Data" with ".DataBad".
  static PlistData archivedData(const ItemBrowserSnapshot& snapshot);
  static ItemBrowserSnapshotRef unarchived(const PlistData& data);

 protected:
  // The fields of the base, read by every snapshot class's decoder.
  void decodeBaseFields(KeyedUnarchiver& coder);
  static FullyQualifiedIdentifierList decodeIdentifierList(KeyedUnarchiver& coder, const std::string& key);
  static void encodeIdentifierList(KeyedArchiver& coder, const FullyQualifiedIdentifierList& ids,
                                   const std::string& key);

 private:
  std::string controllerClassName_;
  FullyQualifiedIdentifierRef rootNodeID_;
  FullyQualifiedIdentifierList selectedItemIDs_;
};

// The icon view's snapshot: nothing beyond the base.
class IconViewSnapshot : public ItemBrowserSnapshot {
 public:
  static constexpr const char* kClassName = "IconViewSnapshot";
  using ItemBrowserSnapshot::ItemBrowserSnapshot;
  std::string className() const override { return kClassName; }
  static PlistObjectRef decode(KeyedUnarchiver& coder);
};

// The column view's snapshot: nothing beyond the base.
class ColumnViewSnapshot : public ItemBrowserSnapshot {
 public:
  static constexpr const char* kClassName = "ColumnViewSnapshot";
  using ItemBrowserSnapshot::ItemBrowserSnapshot;
  std::string className() const override { return kClassName; }
  static PlistObjectRef decode(KeyedUnarchiver& coder);
};

// The list view's snapshot adds the expanded rows, bottom row first.
class ListViewSnapshot : public ItemBrowserSnapshot {
 public:
  static constexpr const char* kClassName = "ListViewSnapshot";
  static constexpr const char* kExpandedKey = "expanded";
  using ItemBrowserSnapshot::ItemBrowserSnapshot;

  const FullyQualifiedIdentifierList& expandedItemIDs() const { return expandedItemIDs_; }
  void setExpandedItemIDs(FullyQualifiedIdentifierList ids) { expandedItemIDs_ = std::move(ids); }

  // The base's record plus the expanded rows of the controller's outline.
  void snapViewController(ItemViewController& controller) override;
  // Expands the way down to a recorded root below the current one, then the recorded
  // rows (loading their children, waiting up to 2 s each), then the base's selection.
  void restoreViewController(ItemViewController& controller) const override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 private:
  FullyQualifiedIdentifierList expandedItemIDs_;
};

// Whether two identifiers (either may be nullptr) name the same item.
bool sameIdentifier(const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b);

}  // namespace kavrell
