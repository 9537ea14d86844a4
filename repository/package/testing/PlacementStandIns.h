// Stand-ins for the package index and the free-space map in tests of the package sink,
// source, store and jobs: a plain map of record positions, and space handed out from the
// end of the file with what was taken and freed kept for the test to inspect.
#pragma once
#include <cstdint>
#include <map>

#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"

namespace kavrell::testing {

class PackageLocationsStandIn : public PackageLocations {
 public:
  uint64_t positionOfPackage(uint32_t number) override {
    auto found = entries.find(number);
    return found == entries.end() ? 0 : found->second;
  }
  uint32_t nextPackageNumber() override { return next++; }
  void recordPackage(uint32_t number, uint64_t position, uint32_t) override { entries[number] = position; }
  void relocatePackage(uint32_t number, uint64_t position) override { entries[number] = position; }
  void removePackage(uint32_t number) override { entries.erase(number); }

  std::map<uint32_t, uint64_t> entries;
  uint32_t next = 1;
};

class AppendingSpaceStandIn : public FreeSpaceAllocator {
 public:
  uint64_t allocateBestFit(uint64_t length) override {
    const uint64_t at = end;
    end += length;
    return at;
  }
  // Off: a record is never placed at a position the caller names (it goes to the end).
  bool canAllocateAt(uint64_t position, uint64_t) override { return placesAt && taken.count(position) == 0; }
  void allocateAt(uint64_t position, uint64_t length) override { taken[position] = length; }
  void makeHoleAt(uint64_t position, uint64_t length, uint32_t) override { freed[position] = length; }

  bool placesAt = true;
  uint64_t end = 48;  // the data file's header
  std::map<uint64_t, uint64_t> taken;
  std::map<uint64_t, uint64_t> freed;
};

}  // namespace kavrell::testing
