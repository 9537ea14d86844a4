/*
 * Records what an item view shows and puts it back later: the root, the selection and, for list
 * views, the expanded rows. It stores identifiers that are the same in every layer instead of
 * nodes, so a restore looks the items up in whatever tree the controller then has. A snapshot is
 * filled from a controller, from a list of paths or from an archive. The list view class extends
 * the base steps for snapping, restoring, encoding and comparing. Archiving and unarchiving both
 * register the classes first.
 */
#include "desktop/browser/model/ItemBrowserSnapshot.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "catalog/layer/ClientIdentifier.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/IdentifierFileSystemPath.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemViewController.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "platform/PlistObjectOf.h"

namespace kavrell {
namespace {

// Order counts: the same identifiers in another order make two lists differ. The size check also
// keeps b[i] in range.
bool sameLists(const FullyQualifiedIdentifierList& a, const FullyQualifiedIdentifierList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameIdentifier(a[i], b[i])) return false;
  return true;
}

// How long the list waits for the children of a folder it expands while restoring.
constexpr std::chrono::nanoseconds kExpansionLoadWait{2000000000};

// The result is nullptr when the controller has no model or the model has no root, so callers test
// it before use.
std::shared_ptr<ItemBrowserContainer> browserRootOf(const ItemViewController& controller) {
  auto model = controller.dataModel();
  return model ? model->itemBrowserRoot() : nullptr;
}

std::string describeList(const FullyQualifiedIdentifierList& ids) {
  std::string text = "(";
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + (ids[i] ? ids[i]->description() : "nil");
  return text + ")";
}

}  // namespace

// Two nulls are equal and a null never equals an identifier. This matters for roots, since the
// topmost one has no identifier.
bool sameIdentifier(const FullyQualifiedIdentifierRef& a, const FullyQualifiedIdentifierRef& b) {
  if (a == b) return true;
  return a && b && a->isEqual(*b);
}

ItemBrowserSnapshot::ItemBrowserSnapshot(std::string controllerClassName)
    : controllerClassName_(std::move(controllerClassName)) {}

ItemBrowserSnapshot::~ItemBrowserSnapshot() = default;

// Goes by the class name in the controller's key path registry, not by a C++ cast. A snapshot
// without an author name fits no controller.
bool ItemBrowserSnapshot::compatibleWithViewController(const KeyValueObservable& controller) const {
  return !controllerClassName_.empty() && controller.keyPathRegistry().isKindOf(controllerClassName_);
}

void ItemBrowserSnapshot::snapViewController(ItemViewController& controller) {
  auto root = browserRootOf(controller);
  // A null root identifier can mean two things: no root at all, or the topmost root, which has
  // none.
  rootNodeID_ = root ? root->likeItemIdentifier() : nullptr;
  selectedItemIDs_.clear();
  for (const auto& item : controller.selectedItems())
    if (item) selectedItemIDs_.push_back(item->likeItemIdentifier());
}

// The recorded root is not set here; the search starts from the controller's present root. Items
// that are no longer found are dropped, and if none is found the selection becomes empty. Without
// a root the selection is left as it is.
void ItemBrowserSnapshot::restoreViewController(ItemViewController& controller) const {
  auto root = browserRootOf(controller);
  if (!root) return;
  ItemViewController::Nodes found;
  for (const auto& identifier : selectedItemIDs_)
    if (auto item = root->itemMatchingIdentifier(identifier, true, true)) found.push_back(std::move(item));
  controller.setSelectedItems(found);
}

void ItemBrowserSnapshot::fabricateSelectedItems(const std::vector<std::string>& paths) {
  ClientIdentifierRef client = ClientIdentifier::installationClient();
  fabricateSelectedItems(paths, [&](const std::string& path) { return fullyQualifiedIdentifierWithPath(path, client); });
}

// Finds the deepest container common to the parents of the paths. With a/b/x and a/c/y the parents
// are a/b and a/c, so the root becomes a. Neither item is then selected, because both lie two
// levels below it. No paths at all give a null root and an empty selection.
void ItemBrowserSnapshot::fabricateSelectedItems(
    const std::vector<std::string>& paths,
    const std::function<FullyQualifiedIdentifierRef(const std::string&)>& identifierForPath) {
  FullyQualifiedIdentifierList identifiers;
  FullyQualifiedIdentifierRef common;
  for (size_t i = 0; i < paths.size(); ++i) {
    FullyQualifiedIdentifierRef identifier = identifierForPath(paths[i]);
    FullyQualifiedIdentifierRef parent = identifier ? identifier->fullyQualifiedIdentifierOfParent() : nullptr;
    // The first path has to be told apart by its index, because a null common container otherwise
    // means failure.
    common = i == 0 ? parent : (parent ? parent->closestAncestorWith(common) : nullptr);
    // Also reached when a path has no identifier or its identifier no parent. The members are set
    // only after the loop, so a throw leaves the snapshot unchanged.
    if (!common) throw KLException("NSGenericException", kNoCommonContainerReason);
    identifiers.push_back(std::move(identifier));
  }
  fabricateSelection(identifiers, common);
}

// Keeps only direct children of the root: with a root of length 4 an identifier must have length 5
// and lie inside it. Without a root the length must be 1.
void ItemBrowserSnapshot::fabricateSelection(const FullyQualifiedIdentifierList& identifiers,
                                             FullyQualifiedIdentifierRef root) {
  const uint64_t childLength = (root ? root->length() : 0) + 1;
  FullyQualifiedIdentifierList selection;
  for (const auto& identifier : identifiers)
    if (identifier && identifier->length() == childLength && (!root || root->contains(*identifier)))
      selection.push_back(identifier);
  // Moved only now, since the loop above still reads root.
  rootNodeID_ = std::move(root);
  selectedItemIDs_ = std::move(selection);
}

std::string ItemBrowserSnapshot::description() const {
  return "<" + className() + " author=" + controllerClassName_ +
         " root=" + (rootNodeID_ ? rootNodeID_->description() : "nil") + " selection=" + describeList(selectedItemIDs_) +
         ">";
}

// Null entries are left out, because decodeIdentifierList rejects an element that is not an
// identifier.
void ItemBrowserSnapshot::encodeIdentifierList(KeyedArchiver& coder, const FullyQualifiedIdentifierList& ids,
                                               const std::string& key) {
  PlistArray array;
  for (const auto& id : ids)
    if (id) array.emplace_back(PlistObjectRef(id));
  coder.encodeObject(array, key);
}

void ItemBrowserSnapshot::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(controllerClassName_, kAuthorKey);
  // The key is missing when there is no root, and decodeBaseFields reads a missing key as a null
  // root.
  if (rootNodeID_) coder.encodeObject(PlistObjectRef(rootNodeID_), kRootKey);
  encodeIdentifierList(coder, selectedItemIDs_, kSelectionKey);
}

// The cast also lets subclasses through, so the class names are compared as well: an icon view's
// snapshot never equals a column view's with the same content.
bool ItemBrowserSnapshot::isEqual(const PlistObject& other) const {
  auto* snapshot = dynamic_cast<const ItemBrowserSnapshot*>(&other);
  return snapshot && snapshot->className() == className() && snapshot->controllerClassName_ == controllerClassName_ &&
         sameIdentifier(snapshot->rootNodeID_, rootNodeID_) && sameLists(snapshot->selectedItemIDs_, selectedItemIDs_);
}

// A missing key gives an empty list. A value that is no array, or one wrong element, throws, so a
// caller never gets part of a list.
FullyQualifiedIdentifierList ItemBrowserSnapshot::decodeIdentifierList(KeyedUnarchiver& coder, const std::string& key) {
  PlistValue value = coder.decodeObject(key, {KeyedArchiver::kArrayClass, FullyQualifiedIdentifier::kClassName});
  FullyQualifiedIdentifierList ids;
  if (value.isNone()) return ids;
  const PlistArray* array = value.array();
  if (!array) throw ByteStreamDataBad("snapshot list that is no array").setDetail(key, "Key");
  for (const auto& element : *array) {
    auto id = objectOf<FullyQualifiedIdentifier>(element);
    if (!id) throw ByteStreamDataBad("snapshot list holding something else than identifiers").setDetail(key, "Key");
    ids.push_back(std::move(id));
  }
  return ids;
}

// Only the author is required; root and selection may be missing.
void ItemBrowserSnapshot::decodeBaseFields(KeyedUnarchiver& coder) {
  std::optional<std::string> author = decodeStringObjectForKey(coder, kAuthorKey);
  if (!author) throw ByteStreamDataBad("snapshot without author");
  controllerClassName_ = std::move(*author);
  PlistValue root = coder.decodeObject(kRootKey, {FullyQualifiedIdentifier::kClassName});
  rootNodeID_ = objectOf<FullyQualifiedIdentifier>(root);
  // Tells a root that was never written from one of the wrong type: both give a null pointer, but
  // only the second has a value.
  if (!rootNodeID_ && !root.isNone()) throw ByteStreamDataBad("snapshot root that is no identifier");
  selectedItemIDs_ = decodeIdentifierList(coder, kSelectionKey);
}

// Each snapshot class has its own decode, registered under its own name, so that the object made
// has the class that was archived.
PlistObjectRef ItemBrowserSnapshot::decode(KeyedUnarchiver& coder) {
  auto snapshot = std::make_shared<ItemBrowserSnapshot>();
  snapshot->decodeBaseFields(coder);
  return snapshot;
}

PlistObjectRef IconViewSnapshot::decode(KeyedUnarchiver& coder) {
  auto snapshot = std::make_shared<IconViewSnapshot>();
  snapshot->decodeBaseFields(coder);
  return snapshot;
}

PlistObjectRef ColumnViewSnapshot::decode(KeyedUnarchiver& coder) {
  auto snapshot = std::make_shared<ColumnViewSnapshot>();
  snapshot->decodeBaseFields(coder);
  return snapshot;
}

void ListViewSnapshot::encodeWithCoder(KeyedArchiver& coder) const {
  ItemBrowserSnapshot::encodeWithCoder(coder);
  encodeIdentifierList(coder, expandedItemIDs_, kExpandedKey);
}

bool ListViewSnapshot::isEqual(const PlistObject& other) const {
  auto* list = dynamic_cast<const ListViewSnapshot*>(&other);
  return list && ItemBrowserSnapshot::isEqual(other) && sameLists(list->expandedItemIDs_, expandedItemIDs_);
}

void ListViewSnapshot::snapViewController(ItemViewController& controller) {
  ItemBrowserSnapshot::snapViewController(controller);
  // Cleared before the outline is looked for, so a controller without one leaves no rows from an
  // earlier snap.
  expandedItemIDs_.clear();
  auto* list = dynamic_cast<ListViewController*>(&controller);
  ItemOutlineViewing* outline = list ? list->outlineView() : nullptr;
  if (!outline) return;
  // The test comes before the decrement, so 3 rows are visited as 2, 1, 0 and an empty outline is
  // skipped despite the unsigned index. The list is thus stored bottom-up, which counts in isEqual
  // but not when restoring.
  for (size_t row = outline->numberOfRows(); row-- > 0;) {
    if (!outline->isRowExpanded(row)) continue;
    if (auto item = outline->itemAtRow(row)) expandedItemIDs_.push_back(item->likeItemIdentifier());
  }
}

// Works in three steps: open the way to the recorded root, expand the recorded rows, then let the
// base class set the selection. The last step also runs for a controller that has no outline.
void ListViewSnapshot::restoreViewController(ItemViewController& controller) const {
  auto root = browserRootOf(controller);
  auto* list = dynamic_cast<ListViewController*>(&controller);
  ItemOutlineViewing* outline = list ? list->outlineView() : nullptr;
  if (root && outline) {
    // The way down to a recorded root that lies below the current one (the top holds all).
    FullyQualifiedIdentifierRef current = root->likeItemIdentifier();
    const FullyQualifiedIdentifierRef& saved = rootNodeID();
    if (saved && (!current || current->contains(*saved))) {
      // Goes down one level at a time, since a row can be expanded only once its parent shows it.
      // From a current root of length 2 to a saved one of length 5 it expands lengths 3, 4 and 5.
      for (uint64_t length = (current ? current->length() : 0) + 1; length <= saved->length(); ++length) {
        auto container = root->itemMatchingIdentifier(saved->fullyQualifiedIdentifierOfLength(length), true, true);
        // Deeper levels lie inside this one, so there is no point in going on without it.
        if (!container) break;
        outline->expandItem(container);
      }
    }
    // Bottom-up, so that expanding a row moves none of the rows still to visit; again
    // while a pass expands something, since expanding shows rows that may need it too.
    FullyQualifiedIdentifierList pending = expandedItemIDs_;
    // If a folder and its subfolder were both expanded, the first pass may see only the folder;
    // the subfolder's row appears below it and is met in the next pass. Each repeat has used up at
    // least one identifier, so the loop ends. Identifiers whose rows never appear simply stay in
    // pending.
    for (bool expanded = true; expanded && !pending.empty();) {
      expanded = false;
      for (size_t row = outline->numberOfRows(); row-- > 0;) {
        auto container = std::dynamic_pointer_cast<ItemBrowserContainer>(outline->itemAtRow(row));
        if (!container) continue;
        FullyQualifiedIdentifierRef identifier = container->likeItemIdentifier();
        auto match = std::find_if(pending.begin(), pending.end(),
                                  [&](const auto& id) { return sameIdentifier(id, identifier); });
        if (match == pending.end()) continue;
        // The children are loaded before the row opens, waiting up to two seconds for each
        // container. Many slow folders therefore add up.
        container->loadChildrenWaiting(kExpansionLoadWait);
        outline->expandRow(row);
        pending.erase(match);
        expanded = true;
      }
    }
  }
  // The selection comes last, after the rows have been expanded.
  ItemBrowserSnapshot::restoreViewController(controller);
}

PlistObjectRef ListViewSnapshot::decode(KeyedUnarchiver& coder) {
  auto snapshot = std::make_shared<ListViewSnapshot>();
  snapshot->decodeBaseFields(coder);
  snapshot->expandedItemIDs_ = decodeIdentifierList(coder, kExpandedKey);
  return snapshot;
}

// May be called any number of times and from several threads; the registration runs once. The list
// after each name holds its superclasses, nearest first.
void ItemBrowserSnapshot::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    FullyQualifiedIdentifier::registerForKeyedCoding();
    registerArchivedClass(kClassName, {"NSObject"}, decode);
    registerArchivedClass(IconViewSnapshot::kClassName, {kClassName, "NSObject"}, IconViewSnapshot::decode);
    registerArchivedClass(ColumnViewSnapshot::kClassName, {kClassName, "NSObject"}, ColumnViewSnapshot::decode);
    registerArchivedClass(ListViewSnapshot::kClassName, {kClassName, "NSObject"}, ListViewSnapshot::decode);
  });
}

// Names the snapshot classes and the classes of the values inside them. A new snapshot class needs
// an entry here and one in registerForKeyedCoding.
KeyedUnarchiver::ClassSet ItemBrowserSnapshot::allowedClasses() {
  return {kClassName,
          IconViewSnapshot::kClassName,
          ColumnViewSnapshot::kClassName,
          ListViewSnapshot::kClassName,
          FullyQualifiedIdentifier::kClassName,
          ClientIdentifier::kClassName,
          VolumeIdentifier::kClassName,
          KeyedArchiver::kArrayClass,
          KeyedArchiver::kStringClass,
          KeyedArchiver::kNumberClass};
}

// The snapshot is passed by reference and may live on the stack, so it must not get an owner that
// would delete it.
PlistData ItemBrowserSnapshot::archivedData(const ItemBrowserSnapshot& snapshot) {
  registerForKeyedCoding();
  // The archiver reads the object only during this call: a reference that owns nothing will do.
  PlistObjectRef borrowed(PlistObjectRef{}, &snapshot);
  return dataForRootObject(PlistValue(borrowed), true);
}

ItemBrowserSnapshotRef ItemBrowserSnapshot::unarchived(const PlistData& data) {
  registerForKeyedCoding();
  PlistValue root = unarchivedIdentifierValue(data, allowedClasses());
  // The cast accepts the base class and its subclasses, so the caller gets the snapshot in its
  // archived class.
  auto snapshot = objectOf<ItemBrowserSnapshot>(root);
  if (!snapshot) raiseUnexpectedIdentifierRoot(kClassName);
  // Decoders made the object for this call alone: handing it out as changeable is safe.
  return std::const_pointer_cast<ItemBrowserSnapshot>(snapshot);
}

}  // namespace kavrell
