// RepositoryWindowCommands: what lower desktop libraries (layer navigation, stacks, log)
// ask of the archive window they sit in, without linking the window: start an engine
// command on the window's archive with a progress sheet, merge or delete a range of
// layers after asking the user, and recover an archive from its stack slices. The
// archive window's controller implements it; callers hold it weakly (the window may
// close first). Main thread only, like the window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "catalog/layer/IndexSet.h"

namespace kavrell {

class CommandOnXPCConnection;

// Layer indexes: location is the first index (from 0), length the count; the engine is
// given the layer numbers location + 1 through location + length. The same alias as the
// layer catalog's, so both headers can be included together.
using LayerRange = IndexRange;

class RepositoryWindowCommands {
 public:
  // Receives the command before it runs, to set its options.
  using CommandSetup = std::function<void(CommandOnXPCConnection& command)>;

  virtual ~RepositoryWindowCommands() = default;

  // Runs the engine command on the window's archive with the progress sheet of
  // interfaceName ("SimpleProgress", "FileProgress"...); the archive reference and the
  // document's stashed password are set before setup is called. May be deferred until
  // the components are installed.
  virtual void runRepositoryCommandName(const std::string& commandName, const std::string& interfaceName,
                                        CommandSetup setup) = 0;
  // Confirm with the user, then run "merge" or "delete" on the layers of the range.
  virtual void mergeLayersInRange(LayerRange range) = 0;
  virtual void deleteLayersInRange(LayerRange range) = 0;
  // Opens the slice panel in its recover mode on the window.
  virtual void recoverSlices() = 0;
};

}  // namespace kavrell
