// FullyQualifiedIdentifier: names one item across layers: the chain of node identifiers
// from the client (owner) at the top, through the volume, down through the folders to
// the item. Levels are numbered by length: 1 the client (a ClientIdentifier), 2 the
// volume (a VolumeIdentifier), 3 and below the item names (texts) or other node
// identifier objects. Each link owns its parent.
//
// Immutable once made and shared between threads as it is; conformed() answers a new
// chain instead of changing a shared one.
//
// Keyed coding: "ident" (the node identifier; decoding allows only ClientIdentifier,
// VolumeIdentifier, texts, numbers and, when the program registers it, LayerNode) and
// "parent" (the parent, a nested FullyQualifiedIdentifier; absent at length 1). Damage
// raises "Data" with ".DataBad".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/PlistValue.h"

namespace kavrell {

class KeyedUnarchiver;
class MutableDirectoryIdentifier;
class FullyQualifiedIdentifier;
using FullyQualifiedIdentifierRef = std::shared_ptr<const FullyQualifiedIdentifier>;

class FullyQualifiedIdentifier : public PlistObject, public std::enable_shared_from_this<FullyQualifiedIdentifier> {
 public:
  static constexpr const char* kClassName = "FullyQualifiedIdentifier";
  // Name of the layer node class, allowed as a node identifier when registered.
  static constexpr const char* kLayerNodeClassName = "LayerNode";
  static constexpr const char* kIdentKey = "ident";
  static constexpr const char* kParentKey = "parent";
  static constexpr uint64_t kClientLevel = 1;
  static constexpr uint64_t kVolumeLevel = 2;

  // Use the factories; public for std::make_shared.
  FullyQualifiedIdentifier(PlistValue nodeIdentifier, FullyQualifiedIdentifierRef parent);

  static FullyQualifiedIdentifierRef make(PlistValue nodeIdentifier, FullyQualifiedIdentifierRef parent = nullptr);
  // Node identifiers top first; the leaf is element length-1. A length of 0 or beyond
  // the array raises "Bug".
  static FullyQualifiedIdentifierRef makeWithIdentifierArray(const PlistArray& identifiers);
  static FullyQualifiedIdentifierRef makeWithIdentifierArray(const PlistArray& identifiers, uint64_t length);

  // The receiver itself.
  FullyQualifiedIdentifierRef copy() const { return shared_from_this(); }
  uint64_t length() const { return length_; }
  const PlistValue& leafIdentifier() const { return nodeIdentifier_; }
  const FullyQualifiedIdentifierRef& fullyQualifiedIdentifierOfParent() const { return parent_; }
  // Every node identifier, top first.
  PlistArray identifiers() const;
  // The leaf's name when it has one (client, volume, text), else its description.
  std::string nameOfLeafIdentifier() const;
  // Office:Data/Users/bob/notes.txt
  std::string compositePath() const;
  // The ancestor of length n (the receiver when n >= length; nullptr for 0).
  FullyQualifiedIdentifierRef fullyQualifiedIdentifierOfLength(uint64_t n) const;
  FullyQualifiedIdentifierRef fullyQualifiedIdentifierOfVolume() const {
    return length_ >= kVolumeLevel ? fullyQualifiedIdentifierOfLength(kVolumeLevel) : nullptr;
  }
  FullyQualifiedIdentifierRef fullyQualifiedIdentifierByAppendingIdentifier(PlistValue nodeIdentifier) const;
  // Whether other lies below the receiver (an identifier does not contain itself).
  bool contains(const FullyQualifiedIdentifier& other) const;
  // The deepest identifier both share; the receiver for nullptr; nullptr when none.
  FullyQualifiedIdentifierRef closestAncestorWith(const FullyQualifiedIdentifierRef& other) const;
  // The chain with the level-2 identifier made a VolumeIdentifier (volumeWithIdentifier)
  // and the level-1 one a ClientIdentifier (clientWithIdentifier), for identifiers given
  // loosely by name or number. Deeper levels are kept.
  FullyQualifiedIdentifierRef conformed() const;
  // For length >= 2: the level-2 identifier as volume and levels 3 ... as components 1 ...
  // (each as its name); nullptr for a shorter identifier or a level 2 that is no volume.
  std::shared_ptr<MutableDirectoryIdentifier> directoryIdentifier() const;

  // Same length and node identifiers equal level by level from the leaf upwards.
  bool isEqual(const PlistObject& other) const override;
  bool isEqual(const FullyQualifiedIdentifier& other) const;
  // The leaf's hash combined by exclusive or with the parent's leaf's hash.
  uint64_t hash() const;
  // The node identifiers' descriptions, top first, joined by ":".
  std::string description() const override;
  std::string className() const override { return kClassName; }

  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  // Registers this class, ClientIdentifier and VolumeIdentifier with keyed coding.
  static void registerForKeyedCoding();
  // A keyed archive of the identifier, and back; a damaged archive, or one of another
  // class, raises "Data" with ".DataBad".
  static PlistData archivedData(const FullyQualifiedIdentifierRef& identifier);
  static FullyQualifiedIdentifierRef unarchived(const PlistData& data);

  // Hash of one node identifier (consistent with PlistValue equality for the kinds used).
  static uint64_t hashOfNodeIdentifier(const PlistValue& nodeIdentifier);
  // Name of one node identifier, as nameOfLeafIdentifier takes it.
  static std::string nameOfNodeIdentifier(const PlistValue& nodeIdentifier);

 private:
  void appendParentIdentifierToPathString(std::string& path) const;
  void appendDescriptionToString(std::string& text) const;

  PlistValue nodeIdentifier_;
  FullyQualifiedIdentifierRef parent_;
  uint64_t length_ = 1;
};

}  // namespace kavrell
