/*
 * Turns an outline into an archive and back, and answers whether an item lies at or below one of
 * its identifiers. The constructor files each identifier under a hash run from the node below the
 * owner down to the leaf; holds() runs the same hash along the item's chain and looks up each
 * step. Both must use the same seed and combine(), or nothing matches. A hash hit is only a
 * candidate, which isEqual() confirms. The index keeps raw pointers to objects that identifiers_
 * keeps alive, so that list must not change after construction.
 */
#include "monitor/model/OutlineIndex.h"

#include <mutex>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistObjectOf.h"

namespace kavrell {

namespace {

constexpr uint64_t kChainSeed = 0x9e3779b97f4a7c15ull;

// Both decode() and encode() call this, from whatever thread, so neither depends on the other
// having run first.
void registerClasses() {
  static std::once_flag once;
  std::call_once(once, [] { FullyQualifiedIdentifier::registerForKeyedCoding(); });
}

// Arrays and identifiers; the identifiers' own decoding admits only their node classes
// inside this set.
const KeyedUnarchiver::ClassSet& allowedClasses() {
  static const KeyedUnarchiver::ClassSet classes = {
      KeyedArchiver::kArrayClass,  FullyQualifiedIdentifier::kClassName, ClientIdentifier::kClassName,
      VolumeIdentifier::kClassName, KeyedArchiver::kStringClass,         KeyedArchiver::kNumberClass};
  return classes;
}

// The chain from the top down to identifier.
std::vector<const FullyQualifiedIdentifier*> chainOf(const FullyQualifiedIdentifier& identifier) {
  // Links lead only upwards, so the slots are filled from the back: 2, 1, 0 for a length of 3. If
  // the parents run out early the front slots stay null, which holds() checks.
  std::vector<const FullyQualifiedIdentifier*> chain(identifier.length());
  const FullyQualifiedIdentifier* link = &identifier;
  for (size_t i = chain.size(); i > 0 && link; --i) {
    chain[i - 1] = link;
    link = link->fullyQualifiedIdentifierOfParent().get();
  }
  return chain;
}

}  // namespace

// Each step mixes in the hash from above, so the order of nodes counts. Overflow simply wraps. The
// result lives in memory only; encode() writes no hashes.
uint64_t OutlineIndex::combine(uint64_t above, const PlistValue& node) {
  const uint64_t hash = FullyQualifiedIdentifier::hashOfNodeIdentifier(node);
  return (above ^ hash) * 0x100000001b3ull + (above << 7) + (above >> 3);
}

OutlineIndex::OutlineIndex(std::vector<FullyQualifiedIdentifierRef> identifiers)
    : identifiers_(std::move(identifiers)) {
  // Decoded outlines share their parents: each link's hash is worked out once.
  std::unordered_map<const FullyQualifiedIdentifier*, uint64_t> known;
  byChain_.reserve(identifiers_.size());
  std::vector<const FullyQualifiedIdentifier*> pending;
  for (const auto& identifier : identifiers_) {
    if (!identifier) continue;
    // An owner alone has no node to hash. It is only flagged here, and holds() compares it
    // directly.
    if (identifier->length() <= FullyQualifiedIdentifier::kClientLevel) {
      holdsOwner_ = true;
      continue;
    }
    pending.clear();
    const FullyQualifiedIdentifier* link = identifier.get();
    uint64_t hash = kChainSeed;
    // Climbs to the nearest link already hashed, or to the owner level. When an identifier's
    // parent object was hashed earlier, only its leaf is left to combine. The map goes by address,
    // so equal but unshared parents cost time, not correctness.
    while (link && link->length() > FullyQualifiedIdentifier::kClientLevel) {
      auto found = known.find(link);
      if (found != known.end()) {
        hash = found->second;
        break;
      }
      pending.push_back(link);
      link = link->fullyQualifiedIdentifierOfParent().get();
    }
    // The links were gathered leaf first, while the hash has to run top first.
    for (auto step = pending.rbegin(); step != pending.rend(); ++step) {
      hash = combine(hash, (*step)->leafIdentifier());
      known.emplace(*step, hash);
    }
    // at() cannot fail: the identifier was either found in the map or has just been added to it.
    byChain_.emplace(known.at(identifier.get()), identifier.get());
  }
}

bool OutlineIndex::holds(const FullyQualifiedIdentifier& item) const {
  const auto chain = chainOf(item);
  if (chain.empty() || !chain.front()) return false;
  if (holdsOwner_) {
    for (const auto& identifier : identifiers_) {
      if (identifier && identifier->length() == FullyQualifiedIdentifier::kClientLevel &&
          identifier->isEqual(*chain.front()))
        return true;
    }
  }
  uint64_t hash = kChainSeed;
  // Level 0, the owner, is skipped. Each folder above the item is tried on the way down, so an
  // outlined folder answers for whatever lies below it.
  for (size_t level = 1; level < chain.size(); ++level) {
    hash = combine(hash, chain[level]->leafIdentifier());
    auto [first, last] = byChain_.equal_range(hash);
    for (auto candidate = first; candidate != last; ++candidate) {
      // The hash leaves the owner out, so equal paths of different owners share an entry's hash
      // and are told apart here.
      if (candidate->second->isEqual(*chain[level])) return true;
    }
  }
  return false;
}

OutlineIndexRef OutlineIndex::decode(const PlistData& data) {
  registerClasses();
  const PlistValue root = KeyedUnarchiver::unarchivedValue(data, allowedClasses());
  const PlistArray* array = root.array();
  if (!array) throw KLException(KLException::Data, "outline is not an array");
  std::vector<FullyQualifiedIdentifierRef> identifiers;
  identifiers.reserve(array->size());
  for (const PlistValue& element : *array) {
    auto identifier = objectOf<FullyQualifiedIdentifier>(element);
    // One foreign element refuses the whole outline, so a decoded index has no null entries.
    if (!identifier) throw KLException(KLException::Data, "outline holds something other than identifiers");
    identifiers.push_back(std::move(identifier));
  }
  return std::make_shared<const OutlineIndex>(std::move(identifiers));
}

PlistData OutlineIndex::encode(const std::vector<FullyQualifiedIdentifierRef>& identifiers) {
  registerClasses();
  PlistArray outline;
  outline.reserve(identifiers.size());
  for (const auto& identifier : identifiers) outline.emplace_back(PlistObjectRef(identifier));
  return KeyedArchiver::archivedData(PlistValue(outline), true);
}

}  // namespace kavrell
