// Start-up of the stack model: lends the stack configurations the archive package's
// references and readies the keyed coding and object-stream classes of slices and
// states, and lends the dump command the slicer's groups. Called once by every program
// that runs stack commands, before the first configuration is read; idempotent and
// thread-safe.
#pragma once

namespace kavrell {

void installStackModelSupport();

}  // namespace kavrell
