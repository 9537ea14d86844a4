#include "repository/layer/LayerCatalogRegistration.h"

#include <mutex>

#include "metadata/MetadataRegistration.h"
#include "repository/layer/FullyQualifiedIdentifier.h"

namespace kavrell {

void registerLayerCatalog() {
  static std::once_flag once;
  std::call_once(once, [] { registerMetadataClasses(); });
  FullyQualifiedIdentifier::registerForKeyedCoding();  // with the owner and volume identifiers
}

}  // namespace kavrell
