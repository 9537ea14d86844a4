/*
 * Decides how two sides of a stretch of history relate and turns that into transfer tickets. Dates
 * and generations give order(), package sets give agree(), and broken or colliding items give the
 * health answers; the ticket methods combine the three. Tickets build on one another: recommend
 * asks allow, and allow asks viable, so the first refusal is passed back unchanged. The content
 * comparison is made once per group and then kept, while the collision scan repeats until it has
 * had an open package index to read.
 */
#include "slicing/SliceGroup.h"

#include <algorithm>

#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/RepositoryPackage.h"
#include "slicing/Slicer.h"

namespace kavrell {
namespace {

// An empty side gives 0, the lowest generation.
template <class T>
uint32_t highestGeneration(const std::vector<T>& items) {
  uint32_t highest = 0;
  for (const auto& item : items) highest = std::max(highest, item->sliceGeneration());
  return highest;
}

// Keeps the newest date found for a key across the items. With "fix" on day 1 in one item and day
// 3 in another, day 3 is kept; equal dates leave the first one standing.
template <class T>
SpecialDates latestSpecialDates(const std::vector<T>& items) {
  SpecialDates latest;
  for (const auto& item : items) {
    for (const auto& [key, date] : item->specialDates()) {
      auto found = latest.find(key);
      if (found == latest.end() || found->second < date) latest[key] = date;
    }
  }
  return latest;
}

// Relies on the items being in time order: the last one is taken as the newest without looking at
// the others. An empty side has no date.
template <class T>
std::optional<PlistDate> lastSessionDate(const std::vector<T>& items) {
  return items.empty() ? std::nullopt : items.back()->sessionDate();
}

// Needs nothing but operator<, so it also takes optional dates, where a missing date sorts before
// a present one.
template <class A, class B>
int compare(const A& a, const B& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A null set and an empty set both count as no content.
bool hasContent(const std::shared_ptr<BigPackageSet>& set) { return set && set->hasPackages(); }

}  // namespace

// The generations are read from the parameters before these are moved into the members. That works
// because the header declares the generation fields ahead of upstream_ and downstream_, and
// members are initialized in declaration order. Declared the other way round, highestGeneration()
// would read vectors already moved from.
SliceGroup::SliceGroup(std::vector<Item> upstream, std::vector<Slice::Ref> downstream, const SliceGroup* previous,
                       std::weak_ptr<Slicer> slicer)
    : upstreamGeneration_(highestGeneration(upstream)), downstreamGeneration_(highestGeneration(downstream)),
      slicer_(std::move(slicer)), upstream_(std::move(upstream)), downstream_(std::move(downstream)) {
  // A null previous leaves both ranges starting at 0. After a group with two layers and one slice,
  // the next group starts at upstream 2 and downstream 1.
  if (previous) {
    upstreamRange_.location = previous->upstreamRange_.location + previous->upstreamRange_.length;
    downstreamRange_.location = previous->downstreamRange_.location + previous->downstreamRange_.length;
  }
  upstreamRange_.length = upstream_.size();
  downstreamRange_.length = downstream_.size();
}

// ---- Sides ----

std::vector<Slice::Ref> SliceGroup::upstreamAsSlices() const {
  std::vector<Slice::Ref> slices;
  // The first item decides for the whole side: if it is not a slice, the result is empty.
  if (upstream_.empty() || !std::dynamic_pointer_cast<Slice>(upstream_.front())) return slices;
  for (const Item& item : upstream_) {
    if (auto slice = std::dynamic_pointer_cast<Slice>(item)) slices.push_back(slice);
  }
  return slices;
}

bool SliceGroup::upstreamIsLayers() const { return !upstream_.empty() && upstream_.front()->isArchiveLayer(); }

// Converts the slices to their base type so that the set helpers can take either side.
std::vector<SliceGroup::Item> SliceGroup::downstreamItems() const {
  return std::vector<Item>(downstream_.begin(), downstream_.end());
}

// ---- Dates ----

std::optional<PlistDate> SliceGroup::date() const {
  std::optional<PlistDate> up = lastSessionDate(upstream_);
  std::optional<PlistDate> down = lastSessionDate(downstream_);
  if (!up) return down;
  if (!down) return up;
  return std::max(*up, *down);
}

SpecialDates SliceGroup::upstreamSpecialDates() const { return latestSpecialDates(upstream_); }
SpecialDates SliceGroup::downstreamSpecialDates() const { return latestSpecialDates(downstream_); }

int SliceGroup::orderOfSpecialDate(const std::string& key) const {
  // The maps are returned by value and must stay in these locals, because the iterators below
  // point into them.
  const SpecialDates up = upstreamSpecialDates();
  const SpecialDates down = downstreamSpecialDates();
  auto u = up.find(key);
  auto d = down.find(key);
  if (u != up.end() && d != down.end()) return compare(u->second, d->second);
  if (u != up.end()) return 1;
  if (d != down.end()) return -1;
  return 0;
}

std::optional<PlistDate> SliceGroup::earliestDownstreamCreated() const {
  std::optional<PlistDate> earliest;
  for (const auto& slice : downstream_) {
    // Slices without a creation date are passed over, so the result is also empty when no slice
    // has one.
    if (slice->creationDate() && (!earliest || *slice->creationDate() < *earliest)) earliest = slice->creationDate();
  }
  return earliest;
}

// Session dates decide first, and generations break a tie between equal dates. The downstream side
// is tested first, so two sides without dates give 1, not 0.
int SliceGroup::order() const {
  std::optional<PlistDate> down = lastSessionDate(downstream_);
  if (!down) return 1;
  std::optional<PlistDate> up = lastSessionDate(upstream_);
  if (!up) return -1;
  if (*up != *down) return compare(*up, *down);
  return compare(upstreamGeneration_, downstreamGeneration_);
}

// ---- Content ----

std::shared_ptr<BigPackageSet> SliceGroup::unitedReferences(const std::vector<Item>& items) {
  if (items.empty()) return nullptr;
  // A single item hands out its own set rather than a copy, so callers must treat the result as
  // read-only. Several items are united into a new set.
  if (items.size() == 1) return items.front()->completePackageSet();
  auto united = BigPackageSet::make();
  for (const Item& item : items) {
    if (auto set = item->completePackageSet()) united->unionSet(set.get());
  }
  return united;
}

std::shared_ptr<BigPackageSet> SliceGroup::upstreamReferences() {
  // A null result, as for an empty side, is not remembered and is worked out again at the next
  // call.
  if (!calculatedUpstreamReferences_) calculatedUpstreamReferences_ = unitedReferences(upstream_);
  return calculatedUpstreamReferences_;
}

std::shared_ptr<BigPackageSet> SliceGroup::downstreamReferences() {
  if (!calculatedDownstreamReferences_) calculatedDownstreamReferences_ = unitedReferences(downstreamItems());
  return calculatedDownstreamReferences_;
}

// The file and directory records of the items, later by-products taken away as the
// items follow each other.
std::shared_ptr<BigPackageSet> SliceGroup::metadataReferences(const std::vector<Item>& items) {
  auto united = BigPackageSet::make();
  for (const Item& item : items) {
    if (auto set = item->packageSetForClasses(kFileAndDirectoryClasses)) united->unionSet(set.get());
    // The subtraction must stay inside the loop, as it takes numbers out of what has been united
    // so far. If the first item holds 10 and 11, and the second adds 12 with 11 as its by-product,
    // 10 and 12 remain; a later item may bring 11 back.
    if (auto detritus = item->detritusPackageSet()) united->minusSet(detritus.get());
  }
  return united;
}

// Fills the three comparison flags in one pass. Equal sides set all three; otherwise at most one
// subset flag is set, and none of them means a conflict.
void SliceGroup::preflightConclusions() {
  if (cachedConclusions_) return;
  cachedConclusions_ = true;
  std::shared_ptr<BigPackageSet> up = upstreamReferences();
  std::shared_ptr<BigPackageSet> down = downstreamReferences();
  const bool upHas = hasContent(up);
  const bool downHas = hasContent(down);
  if (upHas && downHas) {
    bool equal = up->isEqual(*down);
    setsAreEqual_ = upstreamContentSubsetOfDownstream_ = downstreamContentSubsetOfUpstream_ = equal;
    // One item against one item with the same date and generation must match in full, so a
    // difference there is final. Other shapes get a second chance on file and directory records
    // alone, since several layers and the slice that merges them may differ in data records.
    if (equal || (!asymmetric() && order() == 0)) return;
    auto upMeta = metadataReferences(upstream_);
    auto downMeta = metadataReferences(downstreamItems());
    equal = upMeta->isEqual(*downMeta);
    setsAreEqual_ = upstreamContentSubsetOfDownstream_ = downstreamContentSubsetOfUpstream_ = equal;
    if (equal) return;
    upstreamContentSubsetOfDownstream_ = downMeta->containsSet(upMeta.get());
    // Equality has been ruled out by now, so the sets cannot contain each other and the second
    // test is needed only when the first fails.
    if (!upstreamContentSubsetOfDownstream_) downstreamContentSubsetOfUpstream_ = upMeta->containsSet(downMeta.get());
  } else if (upHas || downHas) {
    // A side without content counts as a subset of the side that has some.
    upstreamContentSubsetOfDownstream_ = downHas;
    downstreamContentSubsetOfUpstream_ = upHas;
  } else {
    setsAreEqual_ = upstreamContentSubsetOfDownstream_ = downstreamContentSubsetOfUpstream_ = true;
  }
}

bool SliceGroup::setsAreEqual() {
  preflightConclusions();
  return setsAreEqual_;
}

bool SliceGroup::upstreamContentSubsetOfDownstream() {
  preflightConclusions();
  return upstreamContentSubsetOfDownstream_;
}

bool SliceGroup::downstreamContentSubsetOfUpstream() {
  preflightConclusions();
  return downstreamContentSubsetOfUpstream_;
}

// Returns false so that agree() can record a reason and give its answer in one expression.
bool SliceGroup::disagree(std::string reason) {
  disagreeReason_ = std::move(reason);
  return false;
}

// Broken slices are reported before content is compared. Archive layers are not checked for damage
// here, because upstreamAsSlices() is empty for them; upstreamBroken() judges those.
bool SliceGroup::agree() {
  for (const auto& slice : downstream_) {
    if (slice->sliceBroken()) {
      return disagree(readableDownstreamSlices() + ": " + slice->readableSliceProblem().value_or(""));
    }
  }
  for (const auto& slice : upstreamAsSlices()) {
    if (slice->sliceBroken()) {
      return disagree(readableUpstreamSlices() + ": " + slice->readableSliceProblem().value_or(""));
    }
  }
  if (!upstream_.empty() && !downstream_.empty()) {
    if (setsAreEqual() || upstreamContentSubsetOfDownstream() || downstreamContentSubsetOfUpstream()) return true;
    return disagree(readableUpstreamSlices() + " conflicts with " + readableDownstreamSlices());
  }
  // A lone side agrees when it is exactly one item, which can simply be transferred. With both
  // sides empty the last line runs with size 0 and gives a disagreement.
  if (!downstream_.empty()) {
    return downstream_.size() == 1 || disagree(readableDownstreamSlices() + " has no matching upstream slice");
  }
  return upstream_.size() == 1 || disagree(readableUpstreamSlices() + " has no matching downstream slice");
}

// ---- Health ----

bool SliceGroup::upstreamBroken() const {
  // The earliest copy sets the limit. A layer fixed on day 1 and first copied on day 2 passes; one
  // fixed on day 3, or at the very moment of the copy, counts as broken. Without slices there is
  // no copy date and a broken layer stays broken.
  std::optional<PlistDate> copied = earliestDownstreamCreated();
  for (const Item& item : upstream_) {
    if (!item->sliceBroken()) continue;
    if (!item->isArchiveLayer()) return true;
    // A layer repaired before the stack copied it was copied as repaired.
    const SpecialDates dates = item->specialDates();
    auto fixed = dates.find(kSpecialDateFixed);
    if (fixed == dates.end() || !copied || fixed->second >= *copied) return true;
  }
  return false;
}

bool SliceGroup::downstreamBroken() {
  for (const auto& slice : downstream_) {
    if (slice->sliceBroken()) return true;
  }
  // Reached when no slice is broken by its own account; this may start the collision scan, which
  // is why the method is not const.
  return recordsCollide();
}

// Marks slices whose record types do not fit the package index. The scan needs a living slicer,
// its repository and an open index.
void SliceGroup::checkRecordCollisions() {
  if (collisionScanComplete_) return;
  std::shared_ptr<Slicer> owner = slicer();
  std::shared_ptr<RepositoryPackage> repository = owner ? owner->repository() : nullptr;
  std::shared_ptr<PackageIndex> index = repository ? repository->packageIndex() : nullptr;
  if (!index || !index->open()) return;  // tried again at the next use
  for (const auto& slice : downstream_) {
    if (slice->recordCollision()) continue;
    slice->enumerateAllPackageSets([&](int type, const std::shared_ptr<BigPackageSet>& set) {
      // The enumeration carries on after a collision, so testing the mark first spares the
      // remaining sets a lookup.
      if (!slice->recordCollision() && !index->packageSet(*set, SlicePart::classOfType(type))) {
        slice->setRecordCollision(true);
      }
    });
  }
  collisionScanComplete_ = true;
}

bool SliceGroup::recordsCollide() {
  checkRecordCollisions();
  // Reads the marks even when the scan could not run, so a slice marked earlier still counts.
  return std::any_of(downstream_.begin(), downstream_.end(), [](const Slice::Ref& s) { return s->recordCollision(); });
}

// ---- Tickets ----

SliceTransferTicket SliceGroup::viableInDirection(int direction) {
  constexpr int level = SliceTransferTicket::kViable;
  if (direction == kUpdate) return SliceTransferTicket::valid(!upstream_.empty(), level, "no layers to transfer");
  if (downstream_.empty()) return SliceTransferTicket::invalidTicket(level, "no layer to transfer");
  // Must come before downstreamBroken(), which includes collisions and would give the less exact
  // reason.
  if (recordsCollide()) return SliceTransferTicket::invalidTicket(level, "record types collide");
  if (downstreamBroken()) return SliceTransferTicket::invalidTicket(level, "stack slice is unusable");
  return SliceTransferTicket::validTicket(level);
}

SliceTransferTicket SliceGroup::allowInDirection(int direction) {
  SliceTransferTicket viable = viableInDirection(direction);
  if (!viable.valid()) return viable;
  constexpr int level = SliceTransferTicket::kAllowed;
  if (direction == kUpdate) {
    if (upstreamBroken()) return SliceTransferTicket::invalidTicket(level, "layer was repaired");
    // Placed ahead of the date check, so a broken slice can be replaced even when it is newer than
    // the layer.
    if (downstreamBroken()) return SliceTransferTicket::validTicket(level);  // a broken slice may be replaced
    if (order() == -1) return SliceTransferTicket::invalidTicket(level, "stack layers are newer");
    if (symmetric() && order() == 0 && agree()) {
      // Same content and same age, yet an update is still allowed if the upstream deletion or
      // reorganization date is later, or exists upstream alone. The slice can then take over the
      // new date.
      const bool changed = orderOfSpecialDate(kSpecialDateDeleted) == 1 || orderOfSpecialDate(kSpecialDateReorganized) == 1;
      return SliceTransferTicket::valid(changed, level, "layers are unchanged");
    }
    return SliceTransferTicket::validTicket(level);
  }
  if (downstreamBroken()) return SliceTransferTicket::invalidTicket(level, "stack layer broken");
  // Placed ahead of the date check, so a broken layer can be recovered from a slice that is older
  // than it.
  if (upstreamBroken()) return SliceTransferTicket::validTicket(level);
  if (order() == 1) return SliceTransferTicket::invalidTicket(level, "stack layers are older");
  if (order() == 0 && symmetric() && agree()) return SliceTransferTicket::invalidTicket(level, "layers are unchanged");
  return SliceTransferTicket::validTicket(level);
}

SliceTransferTicket SliceGroup::recommendInDirection(int direction) {
  SliceTransferTicket allowed = allowInDirection(direction);
  if (!allowed.valid()) return allowed;
  constexpr int level = SliceTransferTicket::kRecommended;
  bool recommended;
  if (direction == kUpdate) {
    // Allowed does not imply recommended: a layer that merely gained a deletion date has order 0
    // and agreeing content, so none of these conditions holds. Disagreement counts in this
    // direction alone.
    recommended = downstreamBroken() || downstream_.empty() || order() == 1 || !agree();
  } else {
    recommended = upstreamBroken() || upstream_.empty() || order() == -1;
  }
  return SliceTransferTicket::valid(recommended, level, "transfer is not recommended");
}

// ---- Transfer order ----

int SliceGroup::priority() const {
  // Progress is tested first, so a half-done replacement is resumed with priority 0 instead of
  // waiting as a 2.
  if (partialDownstreamProgress_ != 0 || partialUpstreamProgress_ != 0) return 0;
  return replace() ? 2 : 1;
}

int SliceGroup::compareTransferOrder(const SliceGroup& other) const {
  const int mine = priority();
  const int theirs = other.priority();
  if (mine != theirs) return compare(mine, theirs);
  // For replacements dated day 2 and day 6, byDate is -1 seen from the older one; negated to 1, it
  // puts day 6 first. A group without a date sorts as the oldest.
  const int byDate = compare(date(), other.date());
  // New slices oldest first, partly written ones too: each new slice names the one before
  // it as its antecedent, which must be in the stack when it is written. Replacements
  // newest first.
  return mine == 2 ? -byDate : byDate;
}

// ---- Texts ----

std::string SliceGroup::readableSliceRange(Range range) {
  const std::string word = range.length == 1 ? "Layer" : "Layers";
  if (range.length == 0) return "No " + word;
  if (range.length == 1) return word + " " + std::to_string(range.location + 1);
  // Locations count from 0 and the texts from 1. For location 4 and length 3 the first is 4 + 1 =
  // 5 and the last is 4 + 3 = 7, which needs no further 1.
  return word + " " + std::to_string(range.location + 1) + "-" + std::to_string(range.location + range.length);
}

std::optional<std::string> SliceGroup::readableDisagreement() {
  // A reason left by an earlier agree() is returned without comparing again.
  if (disagreeReason_) return disagreeReason_;
  if (agree()) return std::nullopt;
  return disagreeReason_;
}

// Gives the text of the first broken item in time order. It does not weigh repair dates as
// upstreamBroken() does, so a layer repaired before it was copied can still yield a text here.
std::optional<std::string> SliceGroup::readableUpstreamProblem() const {
  for (const Item& item : upstream_) {
    if (item->sliceBroken()) return item->readableSliceProblem();
  }
  return std::nullopt;
}

// Looks at the slices as they stand and does not start the collision scan.
std::optional<std::string> SliceGroup::readableDownstreamProblem() const {
  for (const auto& slice : downstream_) {
    if (slice->sliceBroken()) return slice->readableSliceProblem();
  }
  return std::nullopt;
}

}  // namespace kavrell
