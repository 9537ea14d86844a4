/*
 * Wraps one layer node for display in the item browser and answers its names, flags, dates, layer
 * and icon. A factory picks the node class from the layer node's type. Answers come from the
 * current layer node on demand, except the identifier, layer index and icon, which are cached
 * under propertyLock_ and dropped when the layer node is replaced. Icons not yet in the cache are
 * loaded by a queued operation and delivered on the main thread. The search state follows the data
 * model's criteria and decides, with them, whether the node is shown.
 */
#include "desktop/browser/model/ItemBrowserNode.h"

#include <array>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/IconPackageCache.h"
#include "catalog/metadata/Metadata.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemBrowserFile.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "platform/Dispatch.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

constexpr const char* kClientDomain = "com.kavrell.client";
constexpr const char* kDistinguishDeletedItemsKey = "KLBrowserDistinguishDeletedItems";

// The keys that replacing the layer node may change, in the order they are announced.
constexpr std::array<const char*, 8> kLayerNodeKeys = {"displayName",  "kind",       "aggregateSize",
                                                       "captureDate",  "createDate", "modifyDate",
                                                       "expedientIconPackage", "miniIconImage"};

// The preference is read on the first call and kept for the life of the process, so a later change
// has no effect until a restart. A failed read counts as off.
bool distinguishDeletedItems() {
  static const bool on = [] {
    try {
      return WBUserPreferences::sharedPreferences()->boolForKey(kDistinguishDeletedItemsKey, kClientDomain, false);
    } catch (const std::exception&) {
      return false;
    }
  }();
  return on;
}

// Whether a folder's resolved details say it is a package; unreadable details say no.
bool isPackageFolder(LayerContainerNode& node) {
  try {
    auto details = node.resolvedDetails();
    auto metadata = details ? details->metadata() : nullptr;
    // A missing link anywhere in this chain, from details to display info, makes the folder an
    // ordinary one.
    return metadata && metadata->displayInfo() && metadata->displayInfo()->isPackage();
  } catch (const std::exception&) {
    return false;
  }
}

// Turns an exception into "no" for yes/no questions whose answer may need details that cannot be
// read. Callers that negate the result turn a failure into "yes".
bool answerOrNo(const std::function<bool()>& ask) {
  try {
    return ask();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<PlistDate> dateOrNothing(const std::function<PlistDate()>& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return std::nullopt;  // a stored date the calendar cannot hold shows as none
  }
}

}  // namespace

ItemBrowserNode::ItemBrowserNode(LayerNodeRef layerNode, std::weak_ptr<ItemBrowserContainer> parent,
                                 std::weak_ptr<BrowserDataModel> dataModel)
    : layerNode_(std::move(layerNode)), parent_(std::move(parent)), dataModel_(std::move(dataModel)) {}

ItemBrowserNode::~ItemBrowserNode() = default;

ItemBrowserNode::Ref ItemBrowserNode::browserNodeForLayerNode(const LayerNodeRef& layerNode,
                                                              const std::shared_ptr<ItemBrowserContainer>& parent,
                                                              const std::shared_ptr<BrowserDataModel>& dataModel) {
  // A closed data model yields no node at all, so callers have to expect null even for a valid
  // layer node.
  if (!layerNode || !dataModel || !dataModel->isOpen()) return nullptr;
  // The criteria belong to the main thread; elsewhere the name state waits for it.
  auto criteria = isMainThread() ? dataModel->viewCriteria() : nullptr;
  // With null criteria the new node keeps its initial search state until something evaluates it.
  return makeNodeForLayerNode(layerNode, parent, dataModel, criteria.get());
}

ItemBrowserNode::Ref ItemBrowserNode::makeNodeForLayerNode(const LayerNodeRef& layerNode,
                                                           const std::shared_ptr<ItemBrowserContainer>& parent,
                                                           const std::shared_ptr<BrowserDataModel>& dataModel,
                                                           const RepositoryViewCriteria* criteria) {
  if (!layerNode) return nullptr;
  std::weak_ptr<ItemBrowserContainer> weakParent = parent;
  Ref node;
  // The first cast that matches decides the class, and whatever matches none of them becomes an
  // ItemBrowserOwner. A new layer node type therefore needs its own branch ahead of the last one.
  if (std::dynamic_pointer_cast<LayerFileInfo>(layerNode)) {
    node = std::make_shared<ItemBrowserFile>(layerNode, weakParent, dataModel);
  } else if (std::dynamic_pointer_cast<LayerRoot>(layerNode)) {
    node = std::make_shared<ItemBrowserRoot>(layerNode, weakParent, dataModel);
  } else if (std::dynamic_pointer_cast<LayerVolumeNode>(layerNode)) {
    node = std::make_shared<ItemBrowserVolume>(layerNode, weakParent, dataModel);
  } else if (std::dynamic_pointer_cast<LayerDirectoryNode>(layerNode) ||
             std::dynamic_pointer_cast<LayerStrutNode>(layerNode)) {
    // Telling a package from a folder resolves the folder's details, so making a directory node
    // can cost a read. The static cast relies on both types tested above being container nodes.
    if (isPackageFolder(static_cast<LayerContainerNode&>(*layerNode)))
      node = std::make_shared<ItemBrowserPackage>(layerNode, weakParent, dataModel);
    else
      node = std::make_shared<ItemBrowserFolder>(layerNode, weakParent, dataModel);
  } else {
    node = std::make_shared<ItemBrowserOwner>(layerNode, weakParent, dataModel);
  }
  // Only the name's own state is worked out here (containers learn theirs when their
  // parent finishes loading).
  if (criteria) node->presetNameSearchState(*criteria);
  return node;
}

// Writes searchState_ directly instead of through setSearchState, because the factory calls this
// on a node nobody can be observing yet.
void ItemBrowserNode::presetNameSearchState(const RepositoryViewCriteria& criteria) {
  if (criteria.isSearching())
    searchState_ = criteria.searchMatches(displayName()) ? kNameMatches : kNameDoesNotMatch;
  else
    searchState_ = kNotSearching;
}

std::shared_ptr<ItemBrowserContainer> ItemBrowserNode::rootNodeForLayerNode(
    const LayerNodeRef& layerNode, const std::shared_ptr<BrowserDataModel>& dataModel) {
  if (!layerNode) return nullptr;
  // The root shown is the container of the given layer node, made without a parent. The cast gives
  // null when the factory returned nothing or a node that is no container.
  return std::dynamic_pointer_cast<ItemBrowserContainer>(
      browserNodeForLayerNode(layerNode->containerNode(), nullptr, dataModel));
}

// ---- Identity ----

LayerNodeRef ItemBrowserNode::layerNode() const {
  // Returns a copy of the reference taken under the lock. Methods here fetch it once into a local,
  // so a replacement on another thread cannot change the node between their null check and their
  // use of it.
  std::lock_guard guard(propertyLock_);
  return layerNode_;
}

// Replaces the layer node behind a browser node that stays the same object. The keys are opened
// before the swap and closed in reverse order after it, so the announcements nest and observers
// read the new values. The same layer node again does nothing, and keeps the caches.
void ItemBrowserNode::replaceLayerNode(const LayerNodeRef& layerNode) {
  if (layerNode == this->layerNode()) return;
  for (const char* key : kLayerNodeKeys) willChangeValueForKey(key);
  {
    // The lock covers the swap alone: the steps that follow take it themselves, and so do the
    // getters observers may call.
    std::lock_guard guard(propertyLock_);
    layerNode_ = layerNode;
  }
  forgetCaches();
  // The new layer node may have another display name, so an earlier match or mismatch no longer
  // holds.
  evaluateSearchState();
  for (auto key = kLayerNodeKeys.rbegin(); key != kLayerNodeKeys.rend(); ++key) didChangeValueForKey(*key);
}

// These three values are derived from the layer node. A new cache of that sort must be reset here
// too, or it would outlive a replacement.
void ItemBrowserNode::forgetCaches() {
  std::lock_guard guard(propertyLock_);
  layerIndex_ = kLayerIndexUnknown;
  nodeIdentifier_.reset();
  iconPackage_.reset();
}

FullyQualifiedIdentifierRef ItemBrowserNode::likeItemIdentifier() const {
  auto node = layerNode();
  return node ? node->fullyQualifiedIdentifier() : nullptr;
}

// Combines the layer's session number with the item's own identifier, so the same path in sessions
// 3 and 5 gives two different identifiers, while likeItemIdentifier gives equal ones. Without a
// session the number is 0.
FullyQualifiedIdentifierRef ItemBrowserNode::dataItemIdentifier() {
  {
    std::lock_guard guard(propertyLock_);
    if (nodeIdentifier_) return nodeIdentifier_;
  }
  auto session = layerSession();
  uint32_t number = session ? session->sessionNumber() : 0;
  auto made = FullyQualifiedIdentifier::make(PlistValue(uint64_t(number)), likeItemIdentifier());
  std::lock_guard guard(propertyLock_);
  // The identifier is built outside the lock, so two threads may both make one. The first stored
  // wins and both callers get that object.
  if (!nodeIdentifier_) nodeIdentifier_ = made;
  return nodeIdentifier_;
}

bool ItemBrowserNode::isEqual(ItemBrowserNode& other) {
  if (&other == this) return true;
  // The exact classes must agree, so a package and a folder with the same identifier are not
  // equal.
  if (typeid(other) != typeid(*this)) return false;
  auto mine = dataItemIdentifier();
  auto theirs = other.dataItemIdentifier();
  // Two nodes without identifiers are not equal, unless they are the same object.
  return mine && theirs && mine->isEqual(*theirs);
}

// Compares the path identity only and ignores the layer, unlike the comparison of two nodes above.
bool ItemBrowserNode::isEqual(const FullyQualifiedIdentifier& identifier) const {
  auto like = likeItemIdentifier();
  return like && like->isEqual(identifier);
}

// Uses the same identifier that the comparison of two nodes uses, so both must change together if
// nodes are kept in hashed collections.
uint64_t ItemBrowserNode::hash() {
  auto identifier = dataItemIdentifier();
  return identifier ? identifier->hash() : 0;
}

ItemBrowserNode::Ref ItemBrowserNode::itemMatchingIdentifier(const FullyQualifiedIdentifierRef& identifier) {
  // Looks at this node alone; a mismatch gives null, with no search among other nodes.
  if (identifier && isEqual(*identifier)) return shared_from_this();
  return nullptr;
}

std::string ItemBrowserNode::compactDataItemDescription() const {
  auto node = layerNode();
  return node ? node->name().value_or("") : "";
}

// ---- Flags ----

// Flags of a folder come from its details, which a damaged record cannot give: such a
// folder reads as plain (its loader logs what it could not read).
bool ItemBrowserNode::isExcluded() const {
  auto node = layerNode();
  return node && answerOrNo([&] { return node->excluded(); });
}

bool ItemBrowserNode::isDeleted() const {
  auto node = layerNode();
  return node && answerOrNo([&] { return node->isDeleted(); });
}

bool ItemBrowserNode::alternateDeleteStyle() const {
  auto node = layerNode();
  // When the question about the composite fails, the negation makes this true, provided the
  // preference is on. Whether the item is deleted at all is not checked here.
  return distinguishDeletedItems() && node && !answerOrNo([&] { return node->wasDeletedByComposite(); });
}

// ---- Names ----

std::string ItemBrowserNode::name() const {
  auto node = layerNode();
  return node ? node->name().value_or("") : "";
}

PlistValue ItemBrowserNode::identifier() const {
  auto node = layerNode();
  return node ? node->identifier() : PlistValue();
}

std::string ItemBrowserNode::displayName() const {
  auto node = layerNode();
  if (!node) return "";
  try {
    return node->displayName().value_or("");
  } catch (const std::exception&) {
    return node->name().value_or("");  // unreadable details: the stored name
  }
}

std::string ItemBrowserNode::displayPath() const {
  auto node = layerNode();
  return node ? node->displayPath() : "";
}

std::string ItemBrowserNode::compositePath() const {
  auto identifier = likeItemIdentifier();
  return identifier ? identifier->compositePath() : "";
}

std::optional<std::string> ItemBrowserNode::metadataKind() const {
  auto data = metadata();
  if (!data) return std::nullopt;
  // The metadata gets the stored name, not the display name, which may differ from it.
  return data->documentKindFromFilename(name());
}

std::string ItemBrowserNode::kind() const {
  std::optional<std::string> text = metadataKind();
  // At most one suffix is shown, and exclusion wins over damage, which wins over incompleteness. A
  // damaged file of kind "File" reads "File (Damaged)"; without kind text the suffix stands alone.
  // ItemBrowserFile answers isIncomplete with isDamaged, so its files never reach the third case.
  const char* suffix = nullptr;
  if (isExcluded())
    suffix = "(Excluded)";
  else if (isDamaged())
    suffix = "(Damaged)";
  else if (isIncomplete())
    suffix = "(Incomplete)";
  if (!suffix) return text.value_or("");
  if (text && !text->empty()) return *text + " " + suffix;
  return suffix;
}

std::optional<std::string> ItemBrowserNode::dragType() const {
  auto data = metadata();
  if (!data) return std::nullopt;
  return data->fileTypeStringForName(name());
}

// ---- Dates ----

std::optional<PlistDate> ItemBrowserNode::createDate() const {
  auto data = metadata();
  if (!data) return std::nullopt;
  // No metadata and a date that cannot be converted both come out as no date, so callers cannot
  // tell the two apart.
  return dateOrNothing([&] { return data->createDate(); });
}

std::optional<PlistDate> ItemBrowserNode::modifyDate() const {
  auto data = metadata();
  if (!data) return std::nullopt;
  return dateOrNothing([&] { return data->contentModDate(); });
}

// ---- Layer ----

std::shared_ptr<LayerSession> ItemBrowserNode::layerSession() const {
  auto node = layerNode();
  if (!node) return nullptr;
  // A composite's own root belongs to no layer: its folders answer the layer whose
  // record they show, and a file entry the layer of the folder record that lists it.
  if (auto session = node->layerSession()) return session;
  auto owner = node->owner();
  return owner ? owner->layerSession() : nullptr;
}

int64_t ItemBrowserNode::layerIndex() {
  {
    std::lock_guard guard(propertyLock_);
    if (layerIndex_ != kLayerIndexUnknown) return layerIndex_;
  }
  auto model = dataModel();
  auto repository = model ? model->repository() : nullptr;
  auto layers = repository ? repository->layerSet() : nullptr;
  auto session = layerSession();
  // Returns before anything is stored, so a node asked while the model has no repository can still
  // find its index on a later call.
  if (!layers || !session) return kLayerIndexUnknown;
  size_t index = layers->indexOfLayer(session);
  // The set reports a miss as an unsigned marker, which is turned into -1 before the signed
  // conversion.
  int64_t answer = index == LayerSet::kNotFound ? -1 : int64_t(index);
  std::lock_guard guard(propertyLock_);
  layerIndex_ = answer;
  return answer;
}

// ---- Icons ----

IconPackage::Ref ItemBrowserNode::expedientIconPackage() {
  {
    std::lock_guard guard(propertyLock_);
    if (iconPackage_) return iconPackage_;
  }
  int32_t number = iconPackageNumber();
  // Number 0 means there is no icon to fetch, so nothing is queued.
  if (number == 0) return nullptr;
  auto model = dataModel();
  auto repository = model ? model->repository() : nullptr;
  auto cache = repository ? repository->iconCache() : nullptr;
  if (!cache) return nullptr;
  // An icon the cache already holds is taken at once and needs no announcement, since the caller
  // gets it as the result. Otherwise a load is queued and the caller gets null; setIconPackage
  // announces the icon once it arrives.
  if (cache->hasIconsForPackage(storedIconNumber(number))) {
    IconPackage::Ref icon;
    try {
      icon = cache->iconPackageForPackage(storedIconNumber(number));
    } catch (const std::exception& e) {
      Logr::log(kLogCurious, e);
      // iconPackage_ stays empty after a failure, so the next request tries again.
      return nullptr;
    }
    std::lock_guard guard(propertyLock_);
    if (!iconPackage_) iconPackage_ = icon;
    return iconPackage_;
  }
  loadIconLater(number);
  return nullptr;
}

void ItemBrowserNode::loadIconLater(int32_t number) {
  auto model = dataModel();
  if (!model) return;
  // The operation holds the node weakly, so a queued load does not keep alive a node the browser
  // has let go.
  std::weak_ptr<ItemBrowserNode> weakSelf = shared_from_this();
  model->addLazyItemOperation([weakSelf, number] {
    auto self = weakSelf.lock();
    // Several requests can be queued before the first one finishes; the later ones stop here once
    // the icon is set.
    if (!self || self->isIconLoaded()) return;
    auto lock = self->dataModel() ? self->dataModel()->aquireLock() : nullptr;
    // The lock object stays in scope until the operation ends, covering the read from the icon
    // cache. If the model cannot be opened, the load is dropped without a message.
    if (!lock || !lock->open()) return;
    auto repository = lock->dataModel()->repository();
    auto cache = repository ? repository->iconCache() : nullptr;
    if (!cache) return;
    IconPackage::Ref icon;
    try {
      icon = cache->iconPackageForPackage(storedIconNumber(number));
    } catch (const std::exception& e) {
      Logr::log(kLogCurious, e);  // the node keeps its placeholder
      return;
    }
    // Setting the icon announces keys, so it is handed to the main queue. The node is looked up
    // again there, since it may have gone in the meantime.
    DispatchQueue::main().async([weakSelf, icon] {
      if (auto node = weakSelf.lock()) node->setIconPackage(icon);
    });
  });
}

bool ItemBrowserNode::isIconLoaded() const {
  std::lock_guard guard(propertyLock_);
  return iconPackage_ != nullptr;
}

void ItemBrowserNode::setIconPackage(const IconPackage::Ref& icon) {
  // A null icon is ignored and the first icon stays: a second delivery announces nothing.
  if (!icon || isIconLoaded()) return;
  willChangeValueForKey("expedientIconPackage");
  willChangeValueForKey("miniIconImage");
  {
    std::lock_guard guard(propertyLock_);
    if (!iconPackage_) iconPackage_ = icon;
  }
  // The property lock is already released here; an observer that reads miniIconImage in response
  // takes it again.
  didChangeValueForKey("miniIconImage");
  didChangeValueForKey("expedientIconPackage");
}

// Answers only from an icon already loaded and never starts a load. It shows nothing until
// expedientIconPackage has been asked and its icon has arrived.
IconData ItemBrowserNode::miniIconImage() {
  std::lock_guard guard(propertyLock_);
  return iconPackage_ ? iconPackage_->bestDataForIconSize(0) : nullptr;
}

IconData ItemBrowserNode::iconImageForIconSize(unsigned sizeIndex) {
  // Unlike miniIconImage, this may queue a load; the null returned meanwhile means "not yet" as
  // well as "none".
  auto icon = expedientIconPackage();
  return icon ? icon->bestDataForIconSize(sizeIndex) : nullptr;
}

// ---- Search and visibility ----

int32_t ItemBrowserNode::nameSearchState() const {
  auto model = dataModel();
  auto criteria = model ? model->viewCriteria() : nullptr;
  // Without a model or criteria the node counts as not searching, which keeps it visible under
  // visibleUsingCriteria.
  if (!criteria || !criteria->isSearching()) return kNotSearching;
  return criteria->searchMatches(displayName()) ? kNameMatches : kNameDoesNotMatch;
}

void ItemBrowserNode::setSearchState(int32_t state) {
  // An unchanged state announces nothing, so evaluating many nodes again notifies only for those
  // whose match changed.
  if (state == searchState_) return;
  willChangeValueForKey("searchState");
  searchState_ = state;
  didChangeValueForKey("searchState");
}

void ItemBrowserNode::evaluateSearchState() { setSearchState(nameSearchState()); }

bool ItemBrowserNode::visibleUsingCriteria(const RepositoryViewCriteria& criteria) const {
  // Hides a node only when a search is on, only hits are wanted and the name is known not to
  // match. It reads the stored state, so that must be evaluated for the same criteria first; a
  // node still at kNotSearching stays visible.
  return !(criteria.isSearching() && criteria.showOnlyHot() && searchState_ == kNameDoesNotMatch);
}

// Runs the block on this node alone.
void ItemBrowserNode::performBlock(const NodeBlock& block) { block(*this); }

const KeyPathRegistry& ItemBrowserNode::keyPathRegistry() const { return nodeKeyPathRegistry(); }

const KeyPathRegistry& ItemBrowserNode::nodeKeyPathRegistry() {
  // Built once, on the first call, and shared by all nodes; the getters therefore take the node as
  // an argument and capture nothing.
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("ItemBrowserNode");
    r.value<ItemBrowserNode>("displayName", [](const ItemBrowserNode& n) { return n.displayName(); });
    r.value<ItemBrowserNode>("name", [](const ItemBrowserNode& n) { return n.name(); });
    r.value<ItemBrowserNode>("kind", [](const ItemBrowserNode& n) { return n.kind(); });
    r.value<ItemBrowserNode>("aggregateSize", [](const ItemBrowserNode& n) { return n.aggregateSize(); });
    r.value<ItemBrowserNode>("searchState", [](const ItemBrowserNode& n) { return n.searchState(); });
    r.value<ItemBrowserNode>("isDeleted", [](const ItemBrowserNode& n) { return n.isDeleted(); });
    r.value<ItemBrowserNode>("captureDate", [](const ItemBrowserNode& n) {
      auto date = n.captureDate();
      // An absent date becomes an empty PlistValue, because the registry's getters return plain
      // values and not optionals.
      return date ? PlistValue(*date) : PlistValue();
    });
    r.value<ItemBrowserNode>("createDate", [](const ItemBrowserNode& n) {
      auto date = n.createDate();
      return date ? PlistValue(*date) : PlistValue();
    });
    r.value<ItemBrowserNode>("modifyDate", [](const ItemBrowserNode& n) {
      auto date = n.modifyDate();
      return date ? PlistValue(*date) : PlistValue();
    });
    r.affecting("self", {"displayName"});
    // Ties the display name to the search state, so a changed match also concerns those who watch
    // the name, even though its text stays the same.
    r.affecting("displayName", {"searchState"});
    return r;
  }();
  return registry;
}

}  // namespace kavrell
