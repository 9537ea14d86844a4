#include "repository/layer/LayerCatalogRegistration.h"

#include <mutex>

#include "metadata/MetadataRegistration.h"

namespace kavrell {

void registerLayerCatalog() {
  static std::once_flag once;
  std::call_once(once, [] { registerMetadataClasses(); });
}

}  // namespace kavrell
