// DumpSliceGroups: the slice groups the stack section of the dump prints, as plain facts.
// The groups are formed by the slicer, which lives in a library above the commands; that
// library registers a maker at start-up (installStackModelSupport), through which the
// dump reaches them without linking it. Without a maker the dump has no groups to print.
//
// Threads: the maker runs on the command's thread; facts() may be called from the dump's
// group jobs, one at a time (the groups themselves are not made for concurrent use).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class BigPackageSet;
class RepositoryPackage;
class StackState;

// One group's facts in the words the dump prints.
struct DumpedSliceGroup {
  // A transfer verdict: valid, or the reason it is not.
  struct Verdict {
    bool valid = true;
    std::string reason;
  };
  std::string upstreamSlices;  // "Layers 1-3", "No Layers"
  uint32_t upstreamGeneration = 0;
  std::string downstreamSlices;
  uint32_t downstreamGeneration = 0;
  std::optional<PlistDate> date;
  int order = 0;                                 // 1 upstream newer, 0 same, -1 stack newer
  std::optional<std::string> disagreement;       // none when the sides agree
  std::optional<std::string> upstreamProblem;    // set only when the upstream is broken
  std::optional<std::string> downstreamProblem;  // set only when the downstream is broken
  // Those of "replace", "symmetric", "asymmetric", "canTransferDownstream" and
  // "canTransferUpstream" that hold, in that order.
  std::vector<std::string> properties;
  // viable, allow and recommend, each for direction 0 (down) and 1 (up).
  std::array<std::array<Verdict, 2>, 3> verdicts;
  std::map<std::string, PlistDate> upstreamSpecialDates;
  // Only when asked for; null when a side has none.
  std::shared_ptr<BigPackageSet> upstreamReferences;
  std::shared_ptr<BigPackageSet> downstreamReferences;
};

class DumpSliceGroups {
 public:
  virtual ~DumpSliceGroups() = default;
  virtual size_t count() const = 0;
  // The facts of the group at that place in the slicer's order; the package references
  // are gathered only `withReferences`.
  virtual DumpedSliceGroup facts(size_t group, bool withReferences) = 0;
};

// The groups of the archive's layers against a stack's state (its container's).
using DumpSliceGroupsMaker = std::function<std::unique_ptr<DumpSliceGroups>(
    const std::shared_ptr<RepositoryPackage>& repository, const StackState& downstream)>;

void setDumpSliceGroupsMaker(DumpSliceGroupsMaker maker);
// The registered maker; empty when none was registered.
DumpSliceGroupsMaker dumpSliceGroupsMaker();

}  // namespace kavrell
