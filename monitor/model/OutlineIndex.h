// OutlineIndex: the "outline.index" a capture leaves in its archive package: a keyed
// archive whose root is an array of fully qualified identifiers, the items the archive's
// outline shows. It comes from a file anyone may have damaged, so decoding admits only
// arrays and identifiers (with the node classes those hold) and refuses anything else as
// "Data".
//
// After decoding, the outline answers whether it holds an item (the item itself or a
// folder above it) through an index of the identifiers' chains, so a search costs a few
// hash look-ups per item rather than a pass over every identifier. The owner level is
// left out of the index: the search's owner matches any other.
//
// Immutable once made; shared between threads as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "platform/PlistValue.h"

namespace kavrell {

class OutlineIndex;
using OutlineIndexRef = std::shared_ptr<const OutlineIndex>;

class OutlineIndex {
 public:
  static constexpr const char* kFileName = "outline.index";
  // A larger file is not read: it is damage, not an outline.
  static constexpr uint64_t kMaxFileSize = uint64_t(256) << 20;

  explicit OutlineIndex(std::vector<FullyQualifiedIdentifierRef> identifiers);

  // Raises "Data" for an archive that is damaged or holds other classes.
  static OutlineIndexRef decode(const PlistData& data);
  // The archive of identifiers (what a capture writes), for tests and benchmarks.
  static PlistData encode(const std::vector<FullyQualifiedIdentifierRef>& identifiers);

  const std::vector<FullyQualifiedIdentifierRef>& identifiers() const { return identifiers_; }
  // Whether one identifier equals item or contains it.
  bool holds(const FullyQualifiedIdentifier& item) const;

 private:
  // A hash of the chain below the owner level, top first.
  static uint64_t combine(uint64_t above, const PlistValue& node);

  std::vector<FullyQualifiedIdentifierRef> identifiers_;
  std::unordered_multimap<uint64_t, const FullyQualifiedIdentifier*> byChain_;
  bool holdsOwner_ = false;
};

}  // namespace kavrell
