// Hooks of the metadata library into the archive package, which sits below it and
// cannot name its classes. Programs call registerMetadataClasses() once at start-up
// (explicitly: a static registration object alone would be dropped by the linker).
#pragma once

namespace kavrell {

void registerMetadataClasses();

}  // namespace kavrell
