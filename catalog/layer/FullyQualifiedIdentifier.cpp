/*
 * Names a place in the catalog as a chain of node identifiers, each link holding one identifier, a
 * shared parent and its depth. Level 1 is the client, level 2 the volume and deeper levels are
 * path components. Links do not change once made, so chains can share ancestors, and the methods
 * that alter a chain build a new one. Comparison, containment and ancestor search first bring both
 * chains to the same depth and then walk up the parents. Keyed coding stores a link with its
 * parent nested inside it.
 */
#include "catalog/layer/FullyQualifiedIdentifier.h"

#include <functional>
#include <mutex>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ByteStreamReader.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "platform/PlistObjectOf.h"

namespace kavrell {
namespace {

// The classes a node identifier may be decoded as.
KeyedUnarchiver::ClassSet nodeIdentifierClasses() {
  // Strings and numbers are allowed beside the identifier classes, as a level may hold a plain
  // value. The layer node class joins only once it has been registered, which
  // registerForKeyedCoding here does not do, so the set is worked out afresh on each call.
  KeyedUnarchiver::ClassSet classes = {ClientIdentifier::kClassName, VolumeIdentifier::kClassName,
                                       KeyedArchiver::kStringClass, KeyedArchiver::kNumberClass};
  if (isArchivedClassRegistered(FullyQualifiedIdentifier::kLayerNodeClassName))
    classes.insert(FullyQualifiedIdentifier::kLayerNodeClassName);
  return classes;
}

}  // namespace

// The length must come from the member parent_, as the argument of the same meaning has already
// been moved from. This needs parent_ to be declared before length_ in the class.
FullyQualifiedIdentifier::FullyQualifiedIdentifier(PlistValue nodeIdentifier, FullyQualifiedIdentifierRef parent)
    : nodeIdentifier_(std::move(nodeIdentifier)), parent_(std::move(parent)), length_(parent_ ? parent_->length_ + 1 : 1) {}

FullyQualifiedIdentifierRef FullyQualifiedIdentifier::make(PlistValue nodeIdentifier, FullyQualifiedIdentifierRef parent) {
  // Links must be owned by a shared_ptr, because several methods call shared_from_this.
  return std::make_shared<const FullyQualifiedIdentifier>(std::move(nodeIdentifier), std::move(parent));
}

FullyQualifiedIdentifierRef FullyQualifiedIdentifier::makeWithIdentifierArray(const PlistArray& identifiers) {
  return makeWithIdentifierArray(identifiers, identifiers.size());
}

FullyQualifiedIdentifierRef FullyQualifiedIdentifier::makeWithIdentifierArray(const PlistArray& identifiers,
                                                                               uint64_t length) {
  // An empty chain has no link to stand for it, so length 0 is refused like a length beyond the
  // array, and callers get a non-null result.
  if (length == 0 || length > identifiers.size()) {
    throw KLException(KLException::Bug, "fully qualified identifier length out of range")
        .setLongLongDetail(int64_t(length), "length")
        .setLongLongDetail(int64_t(identifiers.size()), "count");
  }
  FullyQualifiedIdentifierRef chain;
  // Builds from the client down, each new link taking the previous one as parent. For three
  // identifiers and length 2, the result is the second with the first as its parent.
  for (uint64_t i = 0; i < length; ++i) chain = make(identifiers[i], chain);
  return chain;
}

// ---- Levels ----

PlistArray FullyQualifiedIdentifier::identifiers() const {
  PlistArray result(length_);
  const FullyQualifiedIdentifier* level = this;
  // The chain can only be walked from leaf to client, so the array is filled from the back: at
  // length 3 this link goes to index 2 and the client to index 0.
  for (uint64_t i = length_; i > 0 && level; --i, level = level->parent_.get()) result[i - 1] = level->nodeIdentifier_;
  return result;
}

std::string FullyQualifiedIdentifier::nameOfNodeIdentifier(const PlistValue& nodeIdentifier) {
  if (const std::string* text = nodeIdentifier.string()) return *text;
  // Clients and volumes are tried before the general object case, which would give their
  // description instead of their name.
  if (auto client = objectOf<ClientIdentifier>(nodeIdentifier)) return client->name();
  if (auto volume = objectOf<VolumeIdentifier>(nodeIdentifier)) return volume->name();
  if (const PlistObjectRef* object = nodeIdentifier.object()) return *object ? (*object)->description() : "(null)";
  return nodeIdentifier.description();
}

std::string FullyQualifiedIdentifier::nameOfLeafIdentifier() const { return nameOfNodeIdentifier(nodeIdentifier_); }

// Recurses to the client first, so names are appended from the top down. Client "mac", volume
// "Disk" and folder "Users" give "mac:Disk/Users": the separator is ":" only directly after the
// client.
void FullyQualifiedIdentifier::appendParentIdentifierToPathString(std::string& path) const {
  if (parent_) {
    parent_->appendParentIdentifierToPathString(path);
    path += parent_->length_ == kClientLevel ? ":" : "/";
  }
  path += nameOfLeafIdentifier();
}

std::string FullyQualifiedIdentifier::compositePath() const {
  std::string path;
  appendParentIdentifierToPathString(path);
  return path;
}

// Returns the ancestor at depth n, the link itself when n is its length or more, and null for 0.
FullyQualifiedIdentifierRef FullyQualifiedIdentifier::fullyQualifiedIdentifierOfLength(uint64_t n) const {
  if (n == 0) return nullptr;
  FullyQualifiedIdentifierRef level = shared_from_this();
  while (level && level->length_ > n) level = level->parent_;
  return level;
}

FullyQualifiedIdentifierRef FullyQualifiedIdentifier::fullyQualifiedIdentifierByAppendingIdentifier(
    PlistValue nodeIdentifier) const {
  return make(std::move(nodeIdentifier), shared_from_this());
}

bool FullyQualifiedIdentifier::contains(const FullyQualifiedIdentifier& other) const {
  // Containment is strict: an identifier does not contain itself or anything at its own depth.
  if (other.length_ <= length_) return false;
  FullyQualifiedIdentifierRef ancestor = other.fullyQualifiedIdentifierOfLength(length_);
  return ancestor && isEqual(*ancestor);
}

// Cuts the longer chain to the length of the shorter, then moves both up one level at a time until
// they are equal. The result is a link of this chain, or null when even the clients differ.
// Without another identifier the answer is this one.
FullyQualifiedIdentifierRef FullyQualifiedIdentifier::closestAncestorWith(const FullyQualifiedIdentifierRef& other) const {
  if (!other) return shared_from_this();
  const uint64_t common = std::min(length_, other->length_);
  FullyQualifiedIdentifierRef mine = fullyQualifiedIdentifierOfLength(common);
  FullyQualifiedIdentifierRef theirs = other->fullyQualifiedIdentifierOfLength(common);
  while (mine && theirs) {
    if (mine->isEqual(*theirs)) return mine;
    mine = mine->parent_;
    theirs = theirs->parent_;
  }
  return nullptr;
}

FullyQualifiedIdentifierRef FullyQualifiedIdentifier::conformed() const {
  PlistArray levels = identifiers();
  // The level constants count from 1, hence the subtraction. A chain has at least one link, so
  // index 0 exists.
  levels[kClientLevel - 1] = PlistValue(PlistObjectRef(ClientIdentifier::clientWithIdentifier(levels[0])));
  if (levels.size() >= kVolumeLevel) {
    // A level-2 value that names no volume (a number) stays as it is rather than
    // leaving the level without an identifier.
    if (VolumeIdentifierRef volume = VolumeIdentifier::volumeWithIdentifier(levels[kVolumeLevel - 1]))
      levels[kVolumeLevel - 1] = PlistValue(PlistObjectRef(volume));
  }
  return makeWithIdentifierArray(levels);
}

// Keeps the volume and turns the deeper levels into path components by name; the client is
// dropped. The result is null for a client alone or when level 2 names no volume.
std::shared_ptr<MutableDirectoryIdentifier> FullyQualifiedIdentifier::directoryIdentifier() const {
  if (length_ < kVolumeLevel) return nullptr;
  PlistArray levels = identifiers();
  VolumeIdentifierRef volume = VolumeIdentifier::volumeWithIdentifier(levels[kVolumeLevel - 1]);
  if (!volume) return nullptr;
  std::vector<std::string> components;
  for (size_t i = kVolumeLevel; i < levels.size(); ++i) components.push_back(nameOfNodeIdentifier(levels[i]));
  return std::make_shared<MutableDirectoryIdentifier>(std::move(volume), std::move(components));
}

// ---- Equality ----

bool FullyQualifiedIdentifier::isEqual(const PlistObject& other) const {
  auto identifier = dynamic_cast<const FullyQualifiedIdentifier*>(&other);
  return identifier && isEqual(*identifier);
}

bool FullyQualifiedIdentifier::isEqual(const FullyQualifiedIdentifier& other) const {
  if (this == &other) return true;
  if (length_ != other.length_) return false;
  const FullyQualifiedIdentifier* mine = this;
  const FullyQualifiedIdentifier* theirs = &other;
  // Stops early when both walks reach the same link, since everything above it is shared. The
  // lengths are equal, so otherwise both run out together.
  while (mine && theirs && mine != theirs) {
    if (!(mine->nodeIdentifier_ == theirs->nodeIdentifier_)) return false;
    mine = mine->parent_.get();
    theirs = theirs->parent_.get();
  }
  return true;
}

// Must give equal values for identifiers that compare equal, so the branches follow the kind of
// value. An integer 5 and a real 5.0 both hash as the double 5.0.
uint64_t FullyQualifiedIdentifier::hashOfNodeIdentifier(const PlistValue& nodeIdentifier) {
  if (const std::string* text = nodeIdentifier.string()) return std::hash<std::string>()(*text);
  // Numbers of different kinds can be equal; one kind of hash serves them all.
  if (nodeIdentifier.isNumber()) return std::hash<double>()(nodeIdentifier.realValue());
  if (auto client = objectOf<ClientIdentifier>(nodeIdentifier)) return client->hash();
  if (auto volume = objectOf<VolumeIdentifier>(nodeIdentifier)) return volume->hash();
  if (auto chain = objectOf<FullyQualifiedIdentifier>(nodeIdentifier)) return chain->hash();
  return 0;  // other objects compare by their own rule; a constant hash never contradicts it
}

uint64_t FullyQualifiedIdentifier::hash() const {
  uint64_t hash = hashOfNodeIdentifier(nodeIdentifier_);
  // Only the lowest two levels count. Equal chains agree on those, and chains that differ only
  // higher up share a hash and are told apart by isEqual.
  if (parent_) hash ^= hashOfNodeIdentifier(parent_->nodeIdentifier_);
  return hash;
}

// Unlike compositePath, this puts ":" between all levels and uses the description of client and
// volume objects, not their name.
void FullyQualifiedIdentifier::appendDescriptionToString(std::string& text) const {
  if (parent_) {
    parent_->appendDescriptionToString(text);
    text += ":";
  }
  if (const std::string* name = nodeIdentifier_.string()) {
    text += *name;
  } else if (const PlistObjectRef* object = nodeIdentifier_.object()) {
    text += *object ? (*object)->description() : "(null)";
  } else {
    text += nodeIdentifier_.description();
  }
}

std::string FullyQualifiedIdentifier::description() const {
  std::string text;
  appendDescriptionToString(text);
  return text;
}

// ---- Keyed coding ----

void FullyQualifiedIdentifier::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(nodeIdentifier_, kIdentKey);
  // The parent encodes its own parent in turn, so the whole chain is stored. The client link has
  // no parent key, which is how decode recognises the top.
  if (parent_) coder.encodeObject(PlistValue(PlistObjectRef(parent_)), kParentKey);
}

PlistObjectRef FullyQualifiedIdentifier::decode(KeyedUnarchiver& coder) {
  PlistValue identifier = coder.decodeObject(kIdentKey, nodeIdentifierClasses());
  if (identifier.isNone()) throw ByteStreamDataBad("fully qualified identifier without node identifier");
  FullyQualifiedIdentifierRef parent;
  if (coder.containsValue(kParentKey)) {
    PlistValue coded = coder.decodeObject(kParentKey, {kClassName});
    parent = objectOf<FullyQualifiedIdentifier>(coded);
    // A parent coded as none is accepted and makes this link the top of the chain. A value of
    // another class is refused, because dropping it would silently shorten the chain.
    if (!parent && !coded.isNone()) throw ByteStreamDataBad("fully qualified identifier with a parent of another class");
  }
  return make(std::move(identifier), std::move(parent));
}

void FullyQualifiedIdentifier::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The client and volume classes are registered along with this one, since a chain may hold
    // either as a node identifier.
    ClientIdentifier::registerForKeyedCoding();
    VolumeIdentifier::registerForKeyedCoding();
    registerArchivedClass(kClassName, {"NSObject"}, decode);
  });
}

PlistData FullyQualifiedIdentifier::archivedData(const FullyQualifiedIdentifierRef& identifier) {
  registerForKeyedCoding();
  return dataForRootObject(PlistValue(PlistObjectRef(identifier)), true);
}

FullyQualifiedIdentifierRef FullyQualifiedIdentifier::unarchived(const PlistData& data) {
  registerForKeyedCoding();
  KeyedUnarchiver::ClassSet allowed = nodeIdentifierClasses();
  // The root object is itself a chain, a class that the node identifier set leaves out.
  allowed.insert(kClassName);
  return unarchivedIdentifier<FullyQualifiedIdentifier>(data, allowed);
}

}  // namespace kavrell
