// Fuzz target: node records as the layer index holds them. The input is read as one
// node record; what reads is written again into a buffer of its own size estimate, read
// back and written once more: both writings must give the same bytes. Bad input must
// raise "Data" flagged ".DataBad" or ".IndexBad", nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

LayerContainerNodeRef read(const Bytes& bytes) {
  auto holder = std::make_shared<Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  return LayerContainerNode::newNodeWithContent(reader);
}

// The record written into exactly its size estimate (a short estimate raises "Bug").
Bytes write(LayerContainerNode& node) {
  Bytes buffer(node.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  node.assembleContents(writer);
  buffer.resize(writer.length());
  writer.close();
  return buffer;
}

// Queries that need no record source.
void use(const LayerContainerNodeRef& node) {
  node->type();
  node->packageNumber();
  node->subnodes()->count();
  if (auto root = std::dynamic_pointer_cast<LayerRoot>(node)) {
    for (const LayerNodeRef& volume : root->volumeNodes()) volume->packageNumber();
  }
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  const Bytes input(data, data + size);
  LayerContainerNodeRef node;
  try {
    node = read(input);
  } catch (const KLException& e) {
    if (e.name() != KLException::Data || !(e.hasFlag(".DataBad") || e.hasFlag(".IndexBad"))) std::abort();
    return 0;
  }
  use(node);
  // A first writing may differ from the input (a stump drops what it held); from then on
  // the record is stable.
  const Bytes first = write(*node);
  LayerContainerNodeRef again = read(first);
  if (write(*again) != first) std::abort();
  return 0;
}
