// Stand-ins of the slicing tests: archive layers made of a date, a session number and
// the package numbers of each class, and slices of the same.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repository/sets/BigPackageSet.h"
#include "stacks/Slice.h"
#include "stacks/StackSlicing.h"

namespace kavrell::testing {

// Builds in-memory layers and slices from small package numbers, so tests can set up slicing cases
// without an archive or a container. A test makes a layer, fills it through the chained setters,
// and passes it on as a StackSlicing or turns it into a matching slice; a slice can also be built
// directly from numbers. All dates come from one fixed base plus 86400 seconds per day number, so
// results don't depend on the clock, and a higher day number is a later date.
inline PlistDate day(int n) { return PlistDate(std::chrono::seconds(1700000000 + 86400 * int64_t(n))); }

inline std::shared_ptr<BigPackageSet> numbers(std::initializer_list<uint32_t> list) {
  auto set = BigPackageSet::make();
  for (uint32_t number : list) set->addPackage(number);
  return set;
}

// An archive layer: its data packages and its file and directory records.
class FakeLayer : public StackSlicing {
 public:
  FakeLayer(uint32_t number, int dayNumber) : number_(number), date_(day(dayNumber)) {}

  std::optional<PlistDate> sessionDate() const override { return date_; }
  uint32_t sessionNumber() const override { return number_; }
  uint32_t sliceGeneration() const override { return generation_; }
  SpecialDates specialDates() const override { return specialDates_; }
  std::shared_ptr<BigPackageSet> completePackageSet() override {
    // The union goes into a copy, so data_ keeps its own numbers: data {1, 2} with metadata {3}
    // gives {1, 2, 3}, and data_ is still {1, 2}.
    auto all = data_->copyBig();
    all->unionSet(metadata_.get());
    return all;
  }
  // Equal to the complete set, as this layer reports no shared packages.
  std::shared_ptr<BigPackageSet> slicePackageSet() override { return completePackageSet(); }
  std::shared_ptr<BigPackageSet> sharedPackageSet() override { return nullptr; }
  std::shared_ptr<PackageNumberSet> detritusPackageSet() override { return nullptr; }
  // Bit 1 selects the data; bit 2 or bit 3, alone or together, selects the whole metadata set,
  // since the two record classes aren't kept apart. An empty result comes back as null, so callers
  // must test it before use.
  std::shared_ptr<PackageNumberSet> packageSetForClasses(uint32_t mask) override {
    auto set = BigPackageSet::make();
    if (mask & 0b0010) set->unionSet(data_.get());
    if (mask & 0b1100) set->unionSet(metadata_.get());
    return set->hasPackages() ? set : nullptr;
  }
  bool sliceBroken() const override { return broken_; }
  std::optional<std::string> readableSliceProblem() const override {
    return broken_ ? std::optional<std::string>("damaged") : std::nullopt;
  }
  bool isArchiveLayer() const override { return true; }

  // Replaces the earlier data set instead of adding to it, as withDataRange does too.
  FakeLayer& withData(std::initializer_list<uint32_t> list) {
    data_ = numbers(list);
    return *this;
  }
  FakeLayer& withDataRange(uint32_t first, uint32_t count) {
    data_ = BigPackageSet::make();
    // The end is exclusive: first 10 and count 3 give 10, 11 and 12.
    for (uint32_t n = first; n < first + count; ++n) data_->addPackage(n);
    return *this;
  }
  FakeLayer& withMetadata(std::initializer_list<uint32_t> list) {
    metadata_ = numbers(list);
    return *this;
  }
  FakeLayer& withSpecialDate(const std::string& key, int dayNumber) {
    specialDates_[key] = day(dayNumber);
    return *this;
  }
  FakeLayer& broken() {
    broken_ = true;
    return *this;
  }

 private:
  uint32_t number_;
  uint32_t generation_ = 0;
  PlistDate date_;
  SpecialDates specialDates_;
  std::shared_ptr<BigPackageSet> data_ = BigPackageSet::make();
  std::shared_ptr<BigPackageSet> metadata_ = BigPackageSet::make();
  bool broken_ = false;
};

// Keep the returned pointer: the chained setters return a plain reference, which doesn't keep the
// layer alive.
inline std::shared_ptr<FakeLayer> layer(uint32_t number, int dayNumber) {
  return std::make_shared<FakeLayer>(number, dayNumber);
}

// The slice of a layer as a cascade writes it: a data part and a metadata part, made the
// day after the layer.
inline Slice::Ref sliceOfLayer(FakeLayer& source) {
  auto slice = Slice::makeFromSlice(source);
  slice->setCreationDate(*source.sessionDate() + std::chrono::hours(24));
  auto data = std::make_shared<SlicePart>();
  // Null when the layer has no data; the part is then left empty but still takes its place in the
  // slice.
  if (auto set = source.packageSetForClasses(0b0010)) {
    for (uint32_t n : set->allPackages()) data->addPackage(n, 10, 1);
  }
  auto meta = std::make_shared<SlicePart>();
  if (auto set = source.packageSetForClasses(0b1100)) {
    // Every metadata number is recorded as type 3 with length 10, whichever class the test had in
    // mind.
    for (uint32_t n : set->allPackages()) meta->addPackage(n, 10, 3);
  }
  meta->setMeta(true);
  slice->setParts({data, meta});
  return slice;
}

// A slice of session `number` on that day, holding the data packages.
inline Slice::Ref slice(uint32_t number, int dayNumber, std::initializer_list<uint32_t> data = {}) {
  auto made = std::make_shared<Slice>();
  made->setSessionNumber(number);
  made->setSessionDate(day(dayNumber));
  made->setCreationDate(day(dayNumber + 1));
  auto part = std::make_shared<SlicePart>();
  for (uint32_t n : data) part->addPackage(n, 10, 1);
  // The single part is set even when no data numbers are given.
  made->setParts({part});
  return made;
}

}  // namespace kavrell::testing
