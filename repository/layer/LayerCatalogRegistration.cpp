#include "repository/layer/LayerCatalogRegistration.h"

#include <mutex>

#include "metadata/MetadataRegistration.h"
#include "repository/layer/SessionPackage.h"

namespace kavrell {

void registerLayerCatalog() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerMetadataClasses();
    ContentPackage::registerReaderClass(kPackageTypeSession, [] { return std::make_shared<SessionPackage>(); });
  });
}

}  // namespace kavrell
