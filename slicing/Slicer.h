// Slicer: lays a stack's slices beside the history it copies (the archive's layers, or
// the slices of an upstream stack), cuts both into slice groups, finds interrupted
// transfers, proposes the groups to transfer each way, adds the groups that a chosen
// transfer or deletion drags along, and keeps a text per group saying why.
//
// Made once per command run; its groups never change afterwards. Groups hold the slicer
// weakly: the command holds the slicer while it uses them. One thread, the command's.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "slicing/SliceGroup.h"
#include "stacks/StackState.h"

namespace kavrell {

class KLException;

class RepositoryPackage;

class Slicer : public std::enable_shared_from_this<Slicer> {
 public:
  using Ref = std::shared_ptr<Slicer>;
  using IndexSet = std::set<size_t>;

  // The archive's layers against the stack's complete slices; then the stack's
  // incomplete slices as partial transfers.
  static Ref makeWithRepository(std::shared_ptr<RepositoryPackage> repository, const StackState& downstream);
  // An upstream stack's complete slices against this stack's; then both sides'
  // incomplete slices.
  static Ref makeWithUpstreamStack(std::shared_ptr<RepositoryPackage> repository, const StackState& upstream,
                                   const StackState& downstream);
  // The two lists as given, paired into groups (no partial transfers looked for).
  static Ref make(std::shared_ptr<RepositoryPackage> repository, std::vector<SliceGroup::Item> upstream,
                  std::vector<Slice::Ref> downstream);

  // Sets each group's progress from the incomplete slices of either side that share a
  // session number with its items on the other side.
  void findPartial(const std::vector<Slice::Ref>& incompleteUpstream, const std::vector<Slice::Ref>& incompleteDownstream);

  // ---- Selecting ----
  IndexSet recommendedUpdateSet();
  IndexSet recommendedRecoverySet();
  IndexSet replacementGroupsInSet(const IndexSet& set) const;
  IndexSet freshGroupsInSet(const IndexSet& set) const;
  // The candidates with the earlier new slices they need and the replacements that keep
  // reorganized items consistent, repeated until nothing is added.
  IndexSet enforceTransferRequirements(int direction, const IndexSet& candidates);
  // Every group with downstream slices from the first index on.
  IndexSet enforceDeleteRequirements(const IndexSet& start);
  // Raises "Syntax" "unable to transfer slice" (details "layers", "reason") for the first
  // group that may not be transferred: not viable when forced, else not allowed.
  // The refusal also names the group's stack slices (detail "slice") and, for a revert
  // refused because they are damaged, the damage ("problem", flag ".SliceBad").
  static void raiseInvalidGroups(const std::vector<SliceGroup::Ref>& groups, int direction, bool forced);

  void setReadableTransferReason(const std::optional<std::string>& reason, size_t group);
  std::optional<std::string> readableTransferReasonForGroup(size_t group) const;
  // "<range>: <reason>" per group, ascending (the downstream range for direction 1, the
  // upstream range otherwise; "undetermined" without a reason).
  std::vector<std::string> annotatedTransferDescriptions(const IndexSet& groups, int direction) const;

  const std::shared_ptr<RepositoryPackage>& repository() const { return repository_; }
  const std::vector<SliceGroup::Ref>& groups() const { return groups_; }
  const std::vector<SliceGroup::Item>& upstreamSlices() const { return upstreamSlices_; }
  const std::vector<Slice::Ref>& downstreamSlices() const { return downstreamSlices_; }

  // Whether two session dates name the same session (both absent, or equal).
  static bool sameSessionDate(const std::optional<PlistDate>& a, const std::optional<PlistDate>& b);

 private:
  struct Private {};

 public:
  Slicer(Private, std::shared_ptr<RepositoryPackage> repository, std::vector<SliceGroup::Item> upstream,
         std::vector<Slice::Ref> downstream);

 private:
  void pair();
  void addGroup(std::vector<SliceGroup::Item> up, std::vector<Slice::Ref> down);
  IndexSet recommendedSet(int direction);
  bool addEarlierFreshGroups(IndexSet& set);
  bool addConsistentReplacements(IndexSet& set);
  static void describeStackSide(SliceGroup& group, int direction, KLException& refusal);

  std::map<size_t, std::string> groupDescriptions_;
  std::shared_ptr<RepositoryPackage> repository_;
  std::vector<SliceGroup::Ref> groups_;
  std::vector<SliceGroup::Item> upstreamSlices_;
  std::vector<Slice::Ref> downstreamSlices_;
};

}  // namespace kavrell
