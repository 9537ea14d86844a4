/*
 * Makes the classes that can occur in a stored layer catalog known to the decoders: metadata
 * classes first, then the keyed-coding classes, then one factory for each package type. It has to
 * run before a catalog is read, and may be called repeatedly and from several threads, since the
 * work is done once.
 */
#include "repository/layer/LayerCatalogRegistration.h"

#include <mutex>

#include "metadata/MetadataRegistration.h"
#include "repository/layer/DirectoryPackage.h"
#include "repository/layer/FilePackage.h"
#include "repository/layer/FullyQualifiedIdentifier.h"
#include "repository/layer/LayerPicker.h"
#include "repository/layer/LegacyDeltaDirectoryPackage.h"
#include "repository/layer/SessionPackage.h"
#include "repository/package/ContentPackage.h"

namespace kavrell {

void registerLayerCatalog() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerMetadataClasses();
    // The owner and volume identifiers register with the chain of identifiers.
    FullyQualifiedIdentifier::registerForKeyedCoding();
    LayerPicker::registerForKeyedCoding();
    // Each factory makes an empty package object for its type number, so a new package type needs
    // its own line here.
    ContentPackage::registerReaderClass(kPackageTypeFile, [] { return std::make_shared<FilePackage>(); });
    ContentPackage::registerReaderClass(kPackageTypeDirectory, [] { return std::make_shared<DirectoryPackage>(); });
    ContentPackage::registerReaderClass(kPackageTypeLegacyDeltaDirectory,
                                        [] { return std::make_shared<LegacyDeltaDirectoryPackage>(); });
    ContentPackage::registerReaderClass(kPackageTypeSession, [] { return std::make_shared<SessionPackage>(); });
  });
}

}  // namespace kavrell
