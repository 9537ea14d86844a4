// StackSlicing: what an archive layer and a stack slice both answer, so that the slice
// groups compare layers with slices, and slices with the slices of an upstream stack,
// the same way. Package classes are those of the archive's package index (0 other,
// 1 data, 2 file, 3 directory, 4 unassigned); a class mask has bit n set for class n.
//
// The package sets answered may be cached by the item; callers copy before changing.
// One thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class BigPackageSet;
class PackageNumberSet;

// Keys of special dates: items erased, like items combined, repaired.
inline constexpr const char* kSpecialDateDeleted = "del";
inline constexpr const char* kSpecialDateReorganized = "reorg";
inline constexpr const char* kSpecialDateFixed = "fix";

using SpecialDates = std::map<std::string, PlistDate>;

class StackSlicing {
 public:
  virtual ~StackSlicing() = default;
  virtual std::optional<PlistDate> sessionDate() const = 0;
  virtual uint32_t sessionNumber() const = 0;
  virtual uint32_t sliceGeneration() const = 0;
  virtual SpecialDates specialDates() const = 0;
  // Everything the item needs: its own packages and those it shares with older items.
  virtual std::shared_ptr<BigPackageSet> completePackageSet() = 0;
  // The packages the item holds itself.
  virtual std::shared_ptr<BigPackageSet> slicePackageSet() = 0;
  // The packages it needs that older items hold; nullptr when none.
  virtual std::shared_ptr<BigPackageSet> sharedPackageSet() = 0;
  // By-products the item no longer needs; nullptr when none.
  virtual std::shared_ptr<PackageNumberSet> detritusPackageSet() = 0;
  // The item's packages whose class has its bit in the mask; nullptr when none.
  virtual std::shared_ptr<PackageNumberSet> packageSetForClasses(uint32_t classMask) = 0;
  virtual bool sliceBroken() const = 0;
  virtual std::optional<std::string> readableSliceProblem() const = 0;
  // Whether the item is a layer of the archive itself (a broken layer repaired before
  // the stack copied it no longer counts as broken).
  virtual bool isArchiveLayer() const { return false; }
};

}  // namespace kavrell
