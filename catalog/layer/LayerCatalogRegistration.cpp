/*
 * Connects the package classes with the layer classes by handing over factories: one reader maker
 * for each of four package types, and a maker that builds a LayerSet around a given repository
 * package. The metadata classes and the identifier and picker classes are registered in the same
 * single pass.
 */
#include "catalog/layer/LayerCatalogRegistration.h"

#include <mutex>

#include "catalog/metadata/MetadataRegistration.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LegacyDeltaDirectoryPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

void registerLayerCatalog() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so each returns with the
  // registrations in place. If the body throws, the flag stays unset and the next call runs it
  // again from the start.
  std::call_once(once, [] {
    registerMetadataClasses();
    // The owner and volume identifiers register with the chain of identifiers.
    FullyQualifiedIdentifier::registerForKeyedCoding();
    LayerPicker::registerForKeyedCoding();
    ContentPackage::registerReaderClass(kPackageTypeFile, [] { return std::make_shared<FilePackage>(); });
    ContentPackage::registerReaderClass(kPackageTypeDirectory, [] { return std::make_shared<DirectoryPackage>(); });
    ContentPackage::registerReaderClass(kPackageTypeLegacyDeltaDirectory,
                                        [] { return std::make_shared<LegacyDeltaDirectoryPackage>(); });
    ContentPackage::registerReaderClass(kPackageTypeSession, [] { return std::make_shared<SessionPackage>(); });
    RepositoryPackage::setLayerSetMaker([](const RepositoryPackage::Ref& package) {
      auto set = std::make_shared<LayerSet>(package);
      return RepositoryPackage::LayerSetHandle{set, set};
    });
  });
}

}  // namespace kavrell
