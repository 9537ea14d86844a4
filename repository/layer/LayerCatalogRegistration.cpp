#include "repository/layer/LayerCatalogRegistration.h"

#include <mutex>

#include "metadata/MetadataRegistration.h"
#include "repository/layer/FullyQualifiedIdentifier.h"
#include "repository/layer/SessionPackage.h"
#include "repository/package/ContentPackage.h"

namespace kavrell {

void registerLayerCatalog() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerMetadataClasses();
    // The owner and volume identifiers register with the chain of identifiers.
    FullyQualifiedIdentifier::registerForKeyedCoding();
    ContentPackage::registerReaderClass(kPackageTypeSession, [] { return std::make_shared<SessionPackage>(); });
  });
}

}  // namespace kavrell
