/*
 * Adds one optional name to a container node. Reading, size estimate and writing each take the
 * base container's part first and then the name, so a change to the record must touch all three.
 */
#include "catalog/layer/LayerStrutNode.h"

#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

std::shared_ptr<LayerStrutNode> LayerStrutNode::makeWithName(std::optional<std::string> name) {
  return std::make_shared<LayerStrutNode>(std::move(name));
}

LayerContainerNodeRef LayerStrutNode::newEmptyCopy() { return makeWithName(name_); }

// Without a name this gives '(null)' in quotes, the same text as a node really named (null).
std::string LayerStrutNode::debugIdentifier() { return "'" + name_.value_or(std::string("(null)")) + "'"; }

void LayerStrutNode::readPayload(ByteStreamReader& reader) {
  LayerContainerNode::readPayload(reader);
  name_ = reader.readString();
}

uint64_t LayerStrutNode::payloadSizeEstimate() {
  return LayerContainerNode::payloadSizeEstimate() + StringValueSizeEstimate(name_);
}

void LayerStrutNode::assemblePayload(ByteStreamWriter& writer) {
  LayerContainerNode::assemblePayload(writer);
  writer.writeString(name_);
}

}  // namespace kavrell
