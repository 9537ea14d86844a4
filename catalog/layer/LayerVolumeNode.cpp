/*
 * Keeps a volume's identity beside the directory node it extends, and answers name, path, matching
 * and stored form from it. The factories set the identity first, then details to suit what is
 * known: a name, a record number or a column. type() asks the layer session whether to appear as a
 * stump, and subnodes() follows type(), so one switch in the session changes both. The identity is
 * read and replaced under one lock, and a caller goes on working with the pointer it got even if
 * another thread replaces the identity meanwhile.
 */
#include "catalog/layer/LayerVolumeNode.h"

#include <strings.h>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/LayerCompositePlaceholderDetails.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerNamedPackagePlaceholderDetails.h"
#include "catalog/layer/LayerPackagePlaceholderDetails.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeStump.h"

namespace kavrell {
namespace {

// Gives nullopt both for a missing identity and for one without a name, so each caller picks its
// own fallback.
std::optional<std::string> nameOfVolume(const VolumeIdentifierRef& volume) {
  if (!volume || !volume->hasName()) return std::nullopt;
  return volume->name();
}

}  // namespace

std::shared_ptr<LayerVolumeNode> LayerVolumeNode::makeWithVolumeID(const VolumeIdentifierRef& volume) {
  auto node = std::make_shared<LayerVolumeNode>();
  node->setVolumeID(volume);
  node->setDetails(LayerEmptyDetails::make(nameOfVolume(volume)));
  return node;
}

std::shared_ptr<LayerVolumeNode> LayerVolumeNode::makeWithVolumeID(const VolumeIdentifierRef& volume,
                                                                   uint32_t packageNumber) {
  auto node = std::make_shared<LayerVolumeNode>();
  node->setVolumeID(volume);
  // The placeholder is handed the node itself, so the node must already be held by a shared
  // pointer here.
  node->setDetails(LayerPackagePlaceholderDetails::make(packageNumber, node));
  return node;
}

std::shared_ptr<LayerVolumeNode> LayerVolumeNode::makeWithColumn(const LayerColumn& column,
                                                                 const VolumeIdentifierRef& volume) {
  auto node = std::make_shared<LayerVolumeNode>();
  node->setVolumeID(volume);
  node->setDetails(LayerCompositePlaceholderDetails::make(column, nameOfVolume(volume), node));
  return node;
}

// A copy keeps the receiver's class: a stump copies as a stump.
LayerContainerNodeRef LayerVolumeNode::newEmptyCopy() {
  std::shared_ptr<LayerVolumeNode> copy;
  if (dynamic_cast<LayerVolumeStump*>(this)) {
    copy = std::make_shared<LayerVolumeStump>();
  } else {
    copy = std::make_shared<LayerVolumeNode>();
  }
  copy->copyDetailsOf(*this);
  // Both nodes now share one identity object; replacing it later in one leaves the other as it
  // was.
  copy->setVolumeID(volumeID());
  return copy;
}

int32_t LayerVolumeNode::type() {
  std::shared_ptr<LayerSession> session = layerSession();
  // A node outside any session counts as a full volume, type 5.
  return session && session->writingTreeStump() ? kLayerNodeVolumeStump : kLayerNodeVolume;
}

LayerSubnodeListRef LayerVolumeNode::subnodes() {
  if (type() == kLayerNodeVolumeStump) return LayerSubnodeList::emptyList();
  return LayerDirectoryNode::subnodes();
}

VolumeIdentifierRef LayerVolumeNode::volumeID() const {
  std::lock_guard<std::mutex> guard(volumeLock_);
  return volumeID_;
}

void LayerVolumeNode::setVolumeID(const VolumeIdentifierRef& volume) {
  std::lock_guard<std::mutex> guard(volumeLock_);
  volumeID_ = volume;
}

// Details are not rebuilt here, while name() answers from the new identity at once.
void LayerVolumeNode::replaceVolume(const VolumeIdentifierRef& volume) { setVolumeID(volume); }

void LayerVolumeNode::setSourcePackageNumber(uint32_t packageNumber) {
  // shared_from_this() needs a node already owned by a shared pointer, which the factories ensure.
  auto self = std::static_pointer_cast<LayerContainerNode>(shared_from_this());
  setDetails(LayerNamedPackagePlaceholderDetails::make(packageNumber, self,
                                                       nameOfVolume(volumeID()).value_or(std::string())));
}

std::optional<std::string> LayerVolumeNode::name() { return nameOfVolume(volumeID()); }

std::string LayerVolumeNode::displayPath() {
  LayerContainerNodeRef above = owner();
  const std::string ownerPath = above ? above->displayPath() : std::string();
  // An owner path "bob" and the name "Data" give "bob:Data:"; with neither owner nor name the
  // result is "::".
  return ownerPath + ":" + name().value_or(std::string()) + ":";
}

PlistValue LayerVolumeNode::identifier() {
  VolumeIdentifierRef volume = volumeID();
  return volume ? PlistValue(PlistObjectRef(volume)) : PlistValue();
}

bool LayerVolumeNode::matchesNode(const LayerNodeRef& other) {
  auto otherVolume = std::dynamic_pointer_cast<LayerVolumeNode>(other);
  if (!otherVolume) return false;
  // Each call releases its lock before the next one is taken, so two threads comparing the same
  // pair in opposite directions cannot block each other. Nodes without an identity match nothing,
  // not even themselves.
  VolumeIdentifierRef own = volumeID();
  VolumeIdentifierRef theirs = otherVolume->volumeID();
  return own && theirs && own->matchesVolumeID(*theirs);
}

bool LayerVolumeNode::matchesIdentifier(const PlistValue& identifier) {
  VolumeIdentifierRef own = volumeID();
  if (!own) return false;
  // An object is judged as a volume identity alone and never falls through to the text rules
  // below.
  if (const PlistObjectRef* object = identifier.object()) {
    auto volume = std::dynamic_pointer_cast<const VolumeIdentifier>(*object);
    return volume && own->matchesVolumeID(*volume);
  }
  const std::string* text = identifier.string();
  if (!text) return false;
  if (own->hasName() && *text == own->name()) return true;
  const std::optional<std::string>& uuid = own->UUID();
  // strcasecmp stops at the first NUL, so the sizes are compared too: text with an embedded NUL
  // cannot pass on its leading part.
  return uuid && uuid->size() == text->size() && strcasecmp(uuid->c_str(), text->c_str()) == 0;
}

void LayerVolumeNode::readPayload(ByteStreamReader& reader) {
  // The directory part comes first and the identity after it, the order assemblePayload() writes;
  // change both together.
  LayerDirectoryNode::readPayload(reader);
  auto volume = std::make_shared<const VolumeIdentifier>(reader);
  setVolumeID(volume);
  // A volume without a top folder record still answers its name.
  setNilDetails(LayerEmptyDetails::make(nameOfVolume(volume)));
}

uint64_t LayerVolumeNode::payloadSizeEstimate() {
  VolumeIdentifierRef volume = volumeID();
  // A missing identity counts as 0 bytes here; assemblePayload() is where it raises.
  return LayerDirectoryNode::payloadSizeEstimate() + (volume ? volume->sizeEstimate() : 0);
}

void LayerVolumeNode::assemblePayload(ByteStreamWriter& writer) {
  LayerDirectoryNode::assemblePayload(writer);
  VolumeIdentifierRef identity = volumeID();
  if (!identity) throw KLException(KLException::Bug, "volume node without a volume identity");
  // The identity is shared and immutable; it is written from a copy of its own.
  VolumeIdentifier volume(*identity);
  volume.assembleContents(writer);
}

}  // namespace kavrell
