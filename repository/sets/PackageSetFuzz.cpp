// Fuzz target: package lists and the three kinds of package sets read from their stored
// forms. Byte 0 picks the decoder, the rest is the stored form:
//   0 package list (inline form; the children of a list of lists are small lists),
//   1 package number set, 2 big package set, 3 package range set (envelope data),
//   4 package number set, 5 big package set from a byte stream with encoded segments.
// A set that reads must write again and read back as the same set; bad input must
// raise "Data", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/sets/PackageRangeSet.h"

namespace kavrell {
namespace {

// Most numbers walked or listed per input, so a long list costs bounded time.
constexpr uint64_t kMostNumbers = 1 << 20;

// Answers a raw two-number list for a child list number, and none for every seventh.
class FuzzFetcher : public PackageFetcher {
 public:
  std::shared_ptr<const PackageList> packageList(uint32_t number) override {
    if (number % 7 == 0) return nullptr;
    std::vector<uint8_t> raw = {uint8_t(number >> 24), uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number),
                                0, 0, 0, 9};
    return PackageList::makeWithCompressedData(std::move(raw), PackageList::kRawCompression);
  }
};

void walkList(const std::vector<uint8_t>& form) {
  size_t consumed = 0;
  auto list = PackageList::parse(form.data(), form.size(), consumed, nullptr, std::make_shared<FuzzFetcher>());
  if (consumed > form.size()) {
    std::fprintf(stderr, "package list took %zu of %zu bytes\n", consumed, form.size());
    std::abort();
  }
  for (bool meta : {false, true}) {
    auto iterator = list->packageListIteratorIncludingMeta(meta);
    for (uint64_t i = 0; i < kMostNumbers && iterator->next() != 0; ++i) {
    }
  }
  if (list->selfContained()) BigPackageSet::makeWithPackageList(*list);
}

// The set must survive its own stored form unchanged.
template <class Set>
void checkRoundTrip(const std::shared_ptr<Set>& set) {
  if (set->packageCount() <= kMostNumbers) set->allPackages();
  auto again = Set::makeWithEnvelopeData(set->envelopeData());
  if (!again->isEqual(*set)) {
    std::fprintf(stderr, "a package set read back differs from the set written\n");
    std::abort();
  }
}

void readSet(uint8_t kind, const std::vector<uint8_t>& form) {
  switch (kind) {
    case 1: checkRoundTrip(PackageNumberSet::makeWithEnvelopeData(form)); break;
    case 2: checkRoundTrip(BigPackageSet::makeWithEnvelopeData(form)); break;
    case 3: {
      auto ranges = PackageRangeSet::makeWithEnvelopeData(form);
      auto again = PackageRangeSet::makeWithEnvelopeData(ranges->envelopeData());
      if (!again->isEqual(*ranges)) {
        std::fprintf(stderr, "a range set read back differs from the set written\n");
        std::abort();
      }
      break;
    }
    default: {
      ByteStreamReader reader(form.data(), form.size(), ByteStreamCoder::defaultDecoder(), nullptr);
      if (kind == 4) {
        checkRoundTrip(PackageNumberSet::makeWithReader(reader));
      } else {
        checkRoundTrip(BigPackageSet::makeWithReader(reader));
      }
    }
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 6;
  const std::vector<uint8_t> form(data + 1, data + size);
  try {
    if (kind == 0) {
      walkList(form);
    } else {
      readSet(kind, form);
    }
  } catch (const KLException&) {
  }
  return 0;
}
