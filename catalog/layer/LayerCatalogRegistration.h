// Hooks of the layer catalog into the archive package, which sits below it: the reader
// classes of item and session records and the maker of the layer index. Programs call
// registerLayerCatalog() once at start-up (explicitly: a static registration object alone
// would be dropped by the linker). It registers the metadata library's classes too.
#pragma once

namespace kavrell {

void registerLayerCatalog();

}  // namespace kavrell
