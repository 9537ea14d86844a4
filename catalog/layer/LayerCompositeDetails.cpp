/*
 * Presents one folder merged from several layers: questions about the folder itself go to the
 * inherited details, while flags and files are kept here. During resolution the files are adopted
 * layer by layer, newest first, and the first holder of a name wins, so the order of calls decides
 * what is shown. Deleted entries are dropped or added after that, and the seed is stored last so
 * that the details can later fold back into a placeholder.
 */
#include "catalog/layer/LayerCompositeDetails.h"

#include <set>
#include <utility>

#include "catalog/layer/LayerCompositePlaceholderDetails.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

namespace {

using NameSet = std::set<std::optional<std::string>>;

// A copy of a file entry marked deleted (the original may sit in another layer's tree).
std::shared_ptr<LayerFileInfo> deletedCopyOf(const std::shared_ptr<LayerFileInfo>& entry) {
  auto copy = entry->copy();
  copy->setDeleted(true);
  return copy;
}

// The entry with package number `number` in the file list of the first node of
// `ancestors` from `start` on that holds one; nullptr when none does.
LayerNodeRef inheritedEntry(uint32_t number, const LayerColumn& ancestors, uint64_t start) {
  // Callers pass the index after the details' own layer, so for index 0 of a three-node column the
  // search tries 1, then 2. A node whose list lacks the number is passed over, and a start equal
  // to the size finds nothing.
  for (uint64_t i = start; i < ancestors.size(); ++i) {
    auto details = ancestors[i]->resolvedDetails();
    if (!details) continue;
    auto files = details->fileList();
    if (!files) continue;
    if (auto entry = files->nodeMatchingPackageNumber(number)) return entry;
  }
  return nullptr;
}

}  // namespace

// The base class is initialised before the members, so the name is read from details before the
// pointer is moved away.
LayerCompositeDetails::LayerCompositeDetails(LayerDetailsRef details, const std::shared_ptr<LayerSession>& session,
                                             uint32_t packageNumber)
    : LayerTransparentDetails(details ? details->name() : std::nullopt),
      inheritedDetails_(std::move(details)),
      inheritedLayer_(session),
      inheritedPackageNumber_(packageNumber) {
  // The forwarding methods dereference this pointer unchecked, so it must never stay null.
  if (!inheritedDetails_) inheritedDetails_ = LayerTransparentDetails::make(std::nullopt);
}

std::shared_ptr<LayerCompositeDetails> LayerCompositeDetails::make(LayerDetailsRef details,
                                                                   const std::shared_ptr<LayerSession>& session,
                                                                   uint32_t packageNumber) {
  return std::make_shared<LayerCompositeDetails>(std::move(details), session, packageNumber);
}

LayerCompositeDetails::~LayerCompositeDetails() = default;

bool LayerCompositeDetails::knowsAggregateSize() { return inheritedDetails_->knowsAggregateSize(); }
int64_t LayerCompositeDetails::aggregateSize() { return inheritedDetails_->aggregateSize(); }
std::shared_ptr<Metadata> LayerCompositeDetails::metadata() { return inheritedDetails_->metadata(); }
uint32_t LayerCompositeDetails::iconPackageNumber() { return inheritedDetails_->iconPackageNumber(); }
std::optional<PlistDate> LayerCompositeDetails::captureDate() { return inheritedDetails_->captureDate(); }
bool LayerCompositeDetails::isTransparent() { return inheritedDetails_->isTransparent(); }

bool LayerCompositeDetails::excluded() {
  // Reads the inherited flags alone: kExcluded added through setAdditionalFlags shows in
  // packageFlags() but does not exclude the folder.
  return (inheritedDetails_->packageFlags() & LayerPackageFlags::kExcluded) != 0;
}

uint16_t LayerCompositeDetails::packageFlags() {
  return uint16_t(inheritedDetails_->packageFlags() | additionalFlags_.load());
}

void LayerCompositeDetails::setAdditionalFlags(uint16_t flags) { additionalFlags_.fetch_or(flags); }

bool LayerCompositeDetails::isDeleted() { return (packageFlags() & LayerPackageFlags::kDeleted) != 0; }

bool LayerCompositeDetails::wasDeletedByComposite() {
  return (additionalFlags_.load() & LayerPackageFlags::kDeletedByComposite) != 0;
}

void LayerCompositeDetails::setDeleted(bool deleted) {
  if (!deleted) return;
  // Only the composite's own bits are looked at: a record deleted in its layer still
  // gains the mark that compositing deleted it here.
  uint16_t flags = additionalFlags_.load();
  // A failed exchange reloads flags, so bits added meanwhile by another thread survive and
  // kDeleted is tested again. Starting from kDamaged, the result is kDamaged, kDeleted and
  // kDeletedByComposite together.
  while ((flags & LayerPackageFlags::kDeleted) == 0) {
    const uint16_t marked = uint16_t(flags | LayerPackageFlags::kDeleted | LayerPackageFlags::kDeletedByComposite);
    if (additionalFlags_.compare_exchange_weak(flags, marked)) break;
  }
}

std::shared_ptr<LayerSession> LayerCompositeDetails::inheritedLayerSession() { return inheritedLayer_.lock(); }

// Fixed at creation and possibly from another layer than the inherited details: with a transparent
// record above a captured one, it is the transparent record's number.
uint32_t LayerCompositeDetails::sourcePackageNumber() { return inheritedPackageNumber_; }

void LayerCompositeDetails::setSeed(LayerColumn column, std::optional<std::string> name, bool deleted) {
  column_ = std::move(column);
  seedName_ = std::move(name);
  seedDeleted_ = deleted;
}

LayerDetailsRef LayerCompositeDetails::placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node) {
  if (column_.empty()) return shared_from_this();
  // The column is copied, not moved, because holders of these details may still use them.
  auto placeholder = LayerCompositePlaceholderDetails::make(column_, seedName_, node);
  placeholder->setResolvesAmongChildren(true);
  // The second test catches a deletion marked after resolution, which the seed does not know of. A
  // record deleted only in its own layer does not count, since the mark would turn all files
  // deleted on the next resolve.
  placeholder->setDeleted(seedDeleted_ || wasDeletedByComposite());
  return placeholder;
}

uint64_t LayerCompositeDetails::adoptUniqueFilesInDetails(const LayerDetailsRef& details, const LayerColumn& ancestors,
                                                          uint64_t startingIndex, bool makeDeleted) {
  if (!details) return 0;
  LayerNodeArray candidates;
  if (auto files = details->fileList()) candidates = files->unorderedNodes();
  if (auto record = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(details)) {
    if (auto inherited = record->inheritedFileSet(); inherited && inherited->hasPackages()) {
      // The numbers are taken first: finding an entry may read records, which must not
      // happen inside the set's enumeration.
      for (uint32_t number : inherited->allPackages()) {
        // Appended behind the details' own files, so an own file beats an inherited one of the
        // same name.
        if (auto entry = inheritedEntry(number, ancestors, startingIndex)) candidates.push_back(std::move(entry));
      }
    }
  }
  if (candidates.empty()) return 0;

  NameSet taken;
  if (auto own = fileList(); own && own->count() != 0) {
    // Only candidate names already present here are collected, not the whole own list.
    for (const auto& candidate : candidates) {
      auto name = candidate->name();
      if (own->nodeMatchingName(name)) taken.insert(std::move(name));
    }
  }
  uint64_t adopted = 0;
  for (const auto& candidate : candidates) {
    auto file = std::dynamic_pointer_cast<LayerFileInfo>(candidate);
    if (!file) continue;
    auto name = file->name();
    // Insertion fails for names held before and for repeats among the candidates. With a.txt held
    // and candidates a.txt, c.txt, c.txt, only the first c.txt is adopted and the answer is 1.
    if (!taken.insert(std::move(name)).second) continue;
    adoptFileInfo(makeDeleted ? deletedCopyOf(file) : file);
    ++adopted;
  }
  return adopted;
}

// Both rewrite the list only while the details resolve, before anyone else sees them;
// the rewritten entries go into a new list rather than into the one stored.
void LayerCompositeDetails::removeDeletedFiles() {
  // Must run after the live files are adopted: a deleted entry first has to occupy its name, or an
  // older file of that name would reappear.
  auto files = storedFileList();
  if (!files || files->count() == 0) return;
  LayerNodeArray entries = files->mutableNodes();
  const auto before = entries.size();
  std::erase_if(entries, [](const LayerNodeRef& entry) { return entry->isDeleted(); });
  if (entries.size() != before) setStoredFileList(LayerSubnodeList::listWithNodes(std::move(entries)));
}

void LayerCompositeDetails::makeAllFilesDeleted() {
  auto files = storedFileList();
  if (!files || files->count() == 0) return;
  LayerNodeArray entries = files->mutableNodes();
  bool replaced = false;
  for (auto& entry : entries) {
    auto file = std::dynamic_pointer_cast<LayerFileInfo>(entry);
    // Entries already deleted keep their object, as do those that are not LayerFileInfo; if
    // nothing else is present, the stored list stays.
    if (!file || file->isDeleted()) continue;
    entry = deletedCopyOf(file);
    replaced = true;
  }
  if (replaced) setStoredFileList(LayerSubnodeList::listWithNodes(std::move(entries)));
}

}  // namespace kavrell
