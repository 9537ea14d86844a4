/*
 * Builds folder nodes and carries them to and from their layer index record. Each factory makes
 * the node first and installs its details second, because the details' make takes the finished
 * shared pointer to the node. In the record a folder adds one 32-bit directory record number
 * behind the detailed node's payload, so reading, estimating and writing have to agree on that
 * order and width.
 */
#include "catalog/layer/LayerDirectoryNode.h"

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/LayerCompositePlaceholderDetails.h"
#include "catalog/layer/LayerNamedPackagePlaceholderDetails.h"
#include "catalog/layer/LayerPackagePlaceholderDetails.h"
#include "catalog/layer/LayerStrutNode.h"

namespace kavrell {

std::shared_ptr<LayerDirectoryNode> LayerDirectoryNode::makeWithPackageNumber(uint32_t packageNumber) {
  auto node = std::make_shared<LayerDirectoryNode>();
  node->setDetails(LayerPackagePlaceholderDetails::make(packageNumber, node));
  return node;
}

std::shared_ptr<LayerDirectoryNode> LayerDirectoryNode::makeWithPackageNumber(uint32_t packageNumber,
                                                                              std::string name) {
  auto node = std::make_shared<LayerDirectoryNode>();
  node->setDetails(LayerNamedPackagePlaceholderDetails::make(packageNumber, node, std::move(name)));
  return node;
}

std::shared_ptr<LayerDirectoryNode> LayerDirectoryNode::makeWithColumn(const LayerColumn& column, std::string name) {
  auto node = std::make_shared<LayerDirectoryNode>();
  node->setDetails(LayerCompositePlaceholderDetails::make(column, std::move(name), node));
  return node;
}

LayerContainerNodeRef LayerDirectoryNode::newEmptyCopy() {
  if (isStrut()) return LayerStrutNode::makeWithName(name());
  auto copy = std::make_shared<LayerDirectoryNode>();
  copy->copyDetailsOf(*this);
  return copy;
}

void LayerDirectoryNode::readPayload(ByteStreamReader& reader) {
  LayerDetailedNode::readPayload(reader);
  const uint32_t packageNumber = reader.readUInt32();
  // Number 0: the folder has no directory record, and so no details.
  if (packageNumber != 0) {
    // shared_from_this needs a shared_ptr to own the node already, so a node has to be made
    // through std::make_shared before its payload is read.
    auto self = std::static_pointer_cast<LayerContainerNode>(shared_from_this());
    setDetails(LayerPackagePlaceholderDetails::make(packageNumber, self));
  }
}

uint64_t LayerDirectoryNode::payloadSizeEstimate() { return LayerDetailedNode::payloadSizeEstimate() + 4; }

void LayerDirectoryNode::assemblePayload(ByteStreamWriter& writer) {
  LayerDetailedNode::assemblePayload(writer);
  // Missing details are written as 0, for which readPayload sets none; details from record 31
  // write 31 and come back as a placeholder for that record.
  LayerDetailsRef current = details();
  writer.writeUInt32(current ? current->sourcePackageNumber() : 0);
}

}  // namespace kavrell
