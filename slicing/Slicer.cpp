/*
 * Lines up upstream items, either archive layers or another stack's slices, with the downstream
 * slices in an ordered list of groups, and then works with sets of indexes into that list. The
 * factories build the object, pair the two sides and then mark groups that an interrupted transfer
 * left partly done. Selecting starts from recommended or given indexes and adds the groups that
 * the transfer or delete rules require. The rules note a reason under the index of each group they
 * add, which the descriptions read back, so the order of the groups must not change after pairing.
 */
#include "slicing/Slicer.h"

#include <algorithm>
#include <chrono>

#include "catalog/layer/LayerSet.h"
#include "foundation/KLException.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/RepositoryPackage.h"
#include "slicing/LayerSlicing.h"
#include "stacks/StackContainer.h"

namespace kavrell {
namespace {

std::vector<SliceGroup::Item> asItems(const std::vector<Slice::Ref>& slices) {
  return std::vector<SliceGroup::Item>(slices.begin(), slices.end());
}

// An item without a package set counts as zero packages.
uint64_t slicePackageCount(StackSlicing& item) {
  std::shared_ptr<BigPackageSet> set = item.slicePackageSet();
  return set ? set->packageCount() : 0;
}

// The share of the items already in place in the incomplete slices of the same
// sessions, capped at 1; none when no incomplete slice matches.
template <class Items>
std::optional<double> partialProgress(const Items& items, const std::vector<Slice::Ref>& incomplete) {
  // Sums over all items before dividing, so large items weigh more. Items of 60 and 40 packages
  // with an incomplete slice of 25 for the first give 25 / 100 = 0.25.
  uint64_t done = 0, whole = 0;
  bool matched = false;
  for (const auto& item : items) {
    for (const auto& slice : incomplete) {
      if (slice->sessionNumber() != item->sessionNumber()) continue;
      // Kept apart from done, because a matching slice with no packages yet must still answer a
      // progress of 0 and not none.
      matched = true;
      done += slicePackageCount(*slice);
    }
    whole += slicePackageCount(*item);
  }
  if (!matched) return std::nullopt;
  // Nothing to count on either side still marks the group as partly transferred.
  if (whole == 0) return 1.0;
  // An incomplete slice may count more packages than the item it is matched with; 120 of 100 is
  // answered as 1.
  return std::min(1.0, double(done) / double(whole));
}

}  // namespace

// Two items without a date count as the same, while a dated and an undated one do not, so undated
// slices can still pair up.
bool Slicer::sameSessionDate(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// Only stores both sides; the groups are made afterwards by pair.
Slicer::Slicer(Private, std::shared_ptr<RepositoryPackage> repository, std::vector<SliceGroup::Item> upstream,
               std::vector<Slice::Ref> downstream)
    : repository_(std::move(repository)), upstreamSlices_(std::move(upstream)),
      downstreamSlices_(std::move(downstream)) {}

Slicer::Ref Slicer::make(std::shared_ptr<RepositoryPackage> repository, std::vector<SliceGroup::Item> upstream,
                         std::vector<Slice::Ref> downstream) {
  auto slicer = std::make_shared<Slicer>(Private{}, std::move(repository), std::move(upstream), std::move(downstream));
  // Pairing cannot happen in the constructor: each group receives weak_from_this, which is empty
  // until a shared_ptr owns the Slicer.
  slicer->pair();
  return slicer;
}

Slicer::Ref Slicer::makeWithRepository(std::shared_ptr<RepositoryPackage> repository, const StackState& downstream) {
  std::vector<SliceGroup::Item> layers;
  // Without a repository or a layer set the upstream side is empty, and each downstream slice ends
  // up in a group of its own.
  if (repository && repository->layerSet()) {
    for (const LayerSessionRef& layer : repository->layerSet()->layers()) {
      layers.push_back(std::make_shared<LayerSlicing>(layer));
    }
  }
  // The repository is moved away here, so its layers have to be collected first.
  Ref slicer = make(std::move(repository), std::move(layers), downstream.slices());
  // An archive has no incomplete slices, so only the stack side can show a partial transfer.
  slicer->findPartial({}, downstream.incompleteSlices());
  return slicer;
}

Slicer::Ref Slicer::makeWithUpstreamStack(std::shared_ptr<RepositoryPackage> repository, const StackState& upstream,
                                          const StackState& downstream) {
  Ref slicer = make(std::move(repository), asItems(upstream.slices()), downstream.slices());
  // Between two stacks either side may hold slices left by an interrupted transfer, so both lists
  // are passed.
  slicer->findPartial(upstream.incompleteSlices(), downstream.incompleteSlices());
  return slicer;
}

// ---- Pairing ----

void Slicer::addGroup(std::vector<SliceGroup::Item> up, std::vector<Slice::Ref> down) {
  // The raw pointer stays valid when the vector grows, since the vector holds shared pointers and
  // the groups themselves do not move.
  const SliceGroup* previous = groups_.empty() ? nullptr : groups_.back().get();
  groups_.push_back(std::make_shared<SliceGroup>(std::move(up), std::move(down), previous, weak_from_this()));
}

// A layer and a slice pair up when their session dates are the same; layers the stack
// lacks wait for the next pair, and slices whose layers are gone join it.
void Slicer::pair() {
  const auto& U = upstreamSlices_;
  const auto& D = downstreamSlices_;
  // u and k are the first upstream and downstream entries not yet in a group; waiting counts the
  // upstream entries from u on that found no match.
  size_t u = 0, k = 0, waiting = 0;
  while (u + waiting < U.size()) {
    const SliceGroup::Item& x = U[u + waiting];
    // The waiting entries plus the current one, ready to become the upstream side of the next
    // group.
    std::vector<SliceGroup::Item> items(U.begin() + long(u), U.begin() + long(u + waiting + 1));
    // With the stack's slices used up, each further upstream item gets its own group. waiting is 0
    // here, because items begin to wait only while slices remain and k stays put until a match.
    if (k >= D.size()) {
      addGroup(std::move(items), {});
      u += waiting + 1;
      waiting = 0;
      continue;
    }
    std::optional<size_t> match;
    for (size_t j = k; j < D.size(); ++j) {
      if (sameSessionDate(D[j]->sessionDate(), x->sessionDate())) {
        match = j;
        break;
      }
      // Stops at the first slice later than the item, which relies on both sides being in rising
      // date order; undated slices are passed over.
      if (D[j]->sessionDate() && x->sessionDate() && *D[j]->sessionDate() > *x->sessionDate()) break;
    }
    if (!match) {
      ++waiting;
      continue;
    }
    // Takes the slices from k through the match. Upstream dates 1, 2, 3 against 1, 3 give {1}/{1}
    // and {2, 3}/{3}; upstream 1, 3 against 1, 2, 3 give {1}/{1} and {3}/{2, 3}.
    addGroup(std::move(items), std::vector<Slice::Ref>(D.begin() + long(k), D.begin() + long(*match + 1)));
    u += waiting + 1;
    k = *match + 1;
    waiting = 0;
  }
  // Items still waiting found no slice of their date, so they form one group with all remaining
  // slices: upstream 1, 4 against 1, 2, 3 ends with {4}/{2, 3}.
  if (waiting > 0) {
    addGroup(std::vector<SliceGroup::Item>(U.begin() + long(u), U.end()),
             std::vector<Slice::Ref>(D.begin() + long(k), D.end()));
  } else {
    // Here the last upstream item was matched, so each remaining slice stands alone with an empty
    // upstream side.
    for (size_t j = k; j < D.size(); ++j) addGroup({}, {D[j]});
  }
}

void Slicer::findPartial(const std::vector<Slice::Ref>& incompleteUpstream,
                         const std::vector<Slice::Ref>& incompleteDownstream) {
  for (const SliceGroup::Ref& group : groups_) {
    if (!incompleteDownstream.empty()) {
      // The sides are crossed on purpose: a partial copy of upstream items lies among the
      // downstream stack's incomplete slices, and the other way round below. A group without a
      // match keeps the progress it had.
      if (auto progress = partialProgress(group->upstreamSlices(), incompleteDownstream)) {
        group->setPartialDownstreamProgress(*progress);
      }
    }
    if (!incompleteUpstream.empty()) {
      if (auto progress = partialProgress(group->downstreamSlices(), incompleteUpstream)) {
        group->setPartialUpstreamProgress(*progress);
      }
    }
  }
}

// ---- Selecting ----

Slicer::IndexSet Slicer::recommendedSet(int direction) {
  IndexSet set;
  for (size_t i = 0; i < groups_.size(); ++i) {
    // Each group judges itself; the rules that tie groups together are applied later by
    // enforceTransferRequirements.
    if (groups_[i]->recommendInDirection(direction).valid()) set.insert(i);
  }
  return set;
}

Slicer::IndexSet Slicer::recommendedUpdateSet() { return recommendedSet(SliceGroup::kUpdate); }
Slicer::IndexSet Slicer::recommendedRecoverySet() { return recommendedSet(SliceGroup::kRecover); }

Slicer::IndexSet Slicer::replacementGroupsInSet(const IndexSet& set) const {
  IndexSet found;
  for (size_t i : set) {
    // Indexes beyond the groups are dropped without an error, so a stale selection does no harm
    // here.
    if (i < groups_.size() && groups_[i]->replace()) found.insert(i);
  }
  return found;
}

// The counterpart of replacementGroupsInSet: an index within range lands in exactly one of the two
// answers.
Slicer::IndexSet Slicer::freshGroupsInSet(const IndexSet& set) const {
  IndexSet found;
  for (size_t i : set) {
    if (i < groups_.size() && !groups_[i]->replace()) found.insert(i);
  }
  return found;
}

bool Slicer::addEarlierFreshGroups(IndexSet& set) {
  bool added = false;
  const IndexSet chosen = freshGroupsInSet(set);
  // Also protects the loop bound below, which reads the highest element of chosen.
  if (chosen.empty()) return false;
  // Fills the gaps below the highest fresh group, leaving replacements to the caller's choice. If
  // groups 0, 1 and 3 are fresh and 2 is a replacement, a set of {3} becomes {0, 1, 3}.
  for (size_t i = 0; i < *chosen.rbegin(); ++i) {
    if (groups_[i]->replace() || set.count(i)) continue;
    set.insert(i);
    setReadableTransferReason("required to transfer later slice", i);
    added = true;
  }
  return added;
}

bool Slicer::addConsistentReplacements(IndexSet& set) {
  bool added = false;
  // Iterates over a copy because set grows inside the loop; groups added now have their own dates
  // followed on the next pass of enforceTransferRequirements.
  const IndexSet current = set;
  for (size_t i : current) {
    for (const char* key : {kSpecialDateDeleted, kSpecialDateReorganized}) {
      const int order = groups_[i]->orderOfSpecialDate(key);
      // Zero stands for no such date; without this test, groups that lack the date would all be
      // tied together.
      if (order == 0) continue;
      for (size_t j = 0; j < groups_.size(); ++j) {
        // Only replacements with the same order under the same key are drawn in. If groups 2 and 5
        // both answer 3 for one key and 5 is a replacement, choosing 2 adds 5.
        if (set.count(j) || !groups_[j]->replace() || groups_[j]->orderOfSpecialDate(key) != order) continue;
        set.insert(j);
        setReadableTransferReason("transferred to keep reorganized items consistent", j);
        added = true;
      }
    }
  }
  return added;
}

Slicer::IndexSet Slicer::enforceTransferRequirements(int direction, const IndexSet& candidates) {
  (void)direction;  // the same rules hold both ways
  // Filtered here because addConsistentReplacements uses the indexes on groups_ without a range
  // check.
  IndexSet set;
  for (size_t i : candidates) {
    if (i < groups_.size()) set.insert(i);
  }
  // Fresh groups go first, since the ones added may bring special dates that require replacements.
  // The loop ends because the set only grows and cannot exceed the number of groups.
  do {
    addEarlierFreshGroups(set);
  } while (addConsistentReplacements(set));
  return set;
}

Slicer::IndexSet Slicer::enforceDeleteRequirements(const IndexSet& start) {
  IndexSet set = start;
  if (set.empty()) return set;
  // Deleting a slice takes every later one with it. Starting from {2} among five groups adds 3 and
  // 4, passing over groups that have no downstream slices to delete.
  for (size_t i = *set.begin(); i < groups_.size(); ++i) {
    if (groups_[i]->downstreamSlices().empty()) continue;
    set.insert(i);
    setReadableTransferReason("slice follows deleted slice", i);
  }
  return set;
}

void Slicer::raiseInvalidGroups(const std::vector<SliceGroup::Ref>& groups, int direction, bool forced) {
  for (const SliceGroup::Ref& group : groups) {
    // A forced transfer must only be viable, while an ordinary one must pass the allow test. The
    // first group that fails is raised, and later ones are not examined.
    SliceTransferTicket ticket = forced ? group->viableInDirection(direction) : group->allowInDirection(direction);
    if (ticket.valid()) continue;
    KLException e(KLException::Syntax, "unable to transfer slice");
    // Names the side that would be read: the stack's slices for a recovery, the upstream layers
    // otherwise.
    e.setDetail(direction == SliceGroup::kRecover ? group->readableDownstreamSlices() : group->readableUpstreamSlices(),
                "layers");
    e.setDetail(ticket.readableReason().value_or(""), "reason");
    describeStackSide(*group, direction, e);
    throw e;
  }
}

void Slicer::describeStackSide(SliceGroup& group, int direction, KLException& refusal) {
  std::string folders;
  // Joins the folder names with commas; a group without downstream slices adds no slice detail.
  for (const auto& slice : group.downstreamSlices()) {
    folders += (folders.empty() ? "" : ", ") + StackContainer::sliceFolderNameForSession(slice->sessionNumber());
  }
  if (!folders.empty()) refusal.setDetail(PlistValue(folders), "slice");
  // Damage of the stack's own slices, which no choice of slices gets round.
  if (direction != SliceGroup::kRecover || !group.downstreamBroken()) return;
  // Set only for a recovery, which reads the stack's slices; the problem text is added when the
  // group can give one.
  refusal.setFlag(".SliceBad");
  if (auto problem = group.readableDownstreamProblem()) refusal.setDetail(PlistValue(*problem), "problem");
}

void Slicer::setReadableTransferReason(const std::optional<std::string>& reason, size_t group) {
  // No reason leaves an earlier one standing, while a new reason replaces it.
  if (reason) groupDescriptions_[group] = *reason;
}

std::optional<std::string> Slicer::readableTransferReasonForGroup(size_t group) const {
  auto found = groupDescriptions_.find(group);
  if (found == groupDescriptions_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Slicer::annotatedTransferDescriptions(const IndexSet& groups, int direction) const {
  std::vector<std::string> lines;
  for (size_t i : groups) {
    // Indexes out of range are skipped, so there can be fewer lines than indexes.
    if (i >= groups_.size()) continue;
    const SliceGroup& group = *groups_[i];
    const std::string range =
        direction == SliceGroup::kRecover ? group.readableDownstreamSlices() : group.readableUpstreamSlices();
    // A group without a noted reason, such as one picked by the caller and not added by a rule, is
    // listed as undetermined.
    lines.push_back(range + ": " + readableTransferReasonForGroup(i).value_or("undetermined"));
  }
  return lines;
}

}  // namespace kavrell
