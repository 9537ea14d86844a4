/*
 * Presents a slicer's groups to the dump as plain facts instead of live groups. The factory builds
 * the slicer at once and hands it to the adapter, which shares ownership of it from then on. A
 * caller takes the count and asks for facts by an index below it; each request queries that group
 * afresh, and nothing is cached between calls.
 */
#include "slicing/SlicerDumpGroups.h"

#include "repository/sets/BigPackageSet.h"
#include "slicing/Slicer.h"

namespace kavrell {
namespace {

DumpedSliceGroup::Verdict verdictOf(const SliceTransferTicket& ticket) {
  return {ticket.valid(), ticket.readableReason().value_or("")};
}

class SlicerDumpGroups : public DumpSliceGroups {
 public:
  explicit SlicerDumpGroups(Slicer::Ref slicer) : slicer_(std::move(slicer)) {}

  size_t count() const override { return slicer_->groups().size(); }

  DumpedSliceGroup facts(size_t index, bool withReferences) override {
    // at() raises std::out_of_range for an index not below count(). The reference holds for the
    // whole call because slicer_ keeps the group alive.
    SliceGroup& group = *slicer_->groups().at(index);
    DumpedSliceGroup facts;
    facts.upstreamSlices = group.readableUpstreamSlices();
    facts.upstreamGeneration = group.upstreamGeneration();
    facts.downstreamSlices = group.readableDownstreamSlices();
    facts.downstreamGeneration = group.downstreamGeneration();
    facts.date = group.date();
    facts.order = group.order();
    // The disagreement and the two problem texts are assigned only when their condition holds. A
    // condition without a readable text is still recorded, as an empty string.
    if (!group.agree()) facts.disagreement = group.readableDisagreement().value_or("");
    if (group.upstreamBroken()) facts.upstreamProblem = group.readableUpstreamProblem().value_or("");
    if (group.downstreamBroken()) facts.downstreamProblem = group.readableDownstreamProblem().value_or("");
    const std::pair<const char*, bool> properties[] = {{"replace", group.replace()},
                                                       {"symmetric", group.symmetric()},
                                                       {"asymmetric", group.asymmetric()},
                                                       {"canTransferDownstream", group.canTransferDownstream()},
                                                       {"canTransferUpstream", group.canTransferUpstream()}};
    for (const auto& [name, holds] : properties) {
      if (holds) facts.properties.emplace_back(name);
    }
    // The direction constant itself is the column, so both constants must be valid indices of the
    // inner array. The rows are fixed as 0 viable, 1 allowed, 2 recommended, and whoever prints
    // the verdicts has to read them in that order.
    for (int direction : {SliceGroup::kUpdate, SliceGroup::kRecover}) {
      facts.verdicts[0][size_t(direction)] = verdictOf(group.viableInDirection(direction));
      facts.verdicts[1][size_t(direction)] = verdictOf(group.allowInDirection(direction));
      facts.verdicts[2][size_t(direction)] = verdictOf(group.recommendInDirection(direction));
    }
    facts.upstreamSpecialDates = group.upstreamSpecialDates();
    if (withReferences) {
      facts.upstreamReferences = group.upstreamReferences();
      facts.downstreamReferences = group.downstreamReferences();
    }
    return facts;
  }

 private:
  Slicer::Ref slicer_;  // holds the slicer its groups point to
};

}  // namespace

std::unique_ptr<DumpSliceGroups> makeSlicerDumpGroups(const std::shared_ptr<RepositoryPackage>& repository,
                                                      const StackState& downstream) {
  return std::make_unique<SlicerDumpGroups>(Slicer::makeWithRepository(repository, downstream));
}

}  // namespace kavrell
