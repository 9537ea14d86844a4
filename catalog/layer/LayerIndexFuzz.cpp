// Fuzz target: the content of a layer index (the layers' envelopes behind the header:
// main records, volume trees, references). Byte 0 picks the format version (bit 0 set:
// 2, without references envelopes; else 3); the rest is placed behind a valid header in
// a file of its own, which is read as an archive reads it: every main record, then every
// volume tree and every references record, then the composite of all layers. Bad input
// must raise KLException; what reads must answer consistently (as many trees as the
// main records promised stumps for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/testing/FuzzSupport.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerVolumeStump.h"

namespace kavrell {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const std::string& folder() { return testing::FuzzScratchFolder::shared().path(); }

// A layer index whose content is `bytes`, committed with a header that records its length.
void writeIndex(const uint8_t* bytes, size_t length, uint16_t formatVersion) {
  std::filesystem::remove(folder() + "/layer.index");
  auto set = std::make_shared<LayerSet>(WBPath::pathWithPath(folder()));
  set->prepareWithMode(1);
  set->setFormatVersion(formatVersion);
  if (length > 0) set->content()->writeAtPosition(uint64_t(set->positionOfContent()), bytes, length);
  set->adHocFinalize();
}

void readIndex() {
  auto set = std::make_shared<LayerSet>(WBPath::pathWithPath(folder()));
  try {
    set->prepareWithMode(2 | LayerSet::kReadSessionsMode);
    for (const auto& layer : set->layers()) {
      require(layer->owner() == set);
      const size_t volumes = layer->layerRoot()->volumeNodes().size();
      layer->growStumps();
      const auto grown = layer->layerRoot()->volumeNodes();
      require(grown.size() == volumes);
      for (const auto& volume : grown) require(!std::dynamic_pointer_cast<LayerVolumeStump>(volume));
      auto references = layer->packageReferences();
      require((references != nullptr) == (set->formatVersion() > 2));
    }
    set->compositeAllLayers();
  } catch (const KLException&) {
  }
  set->close();
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  registerLayerCatalog();
  if (size == 0) return 0;
  writeIndex(data + 1, size - 1, (data[0] & 1) ? 2 : 3);
  readIndex();
  return 0;
}
