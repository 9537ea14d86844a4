// CaptureDriver: test support that captures a folder into a new layer of an archive the
// way the capture command does it: a capture context (owner, archive settings, session,
// statistics, status), the history node of the volume taken from the archive's layers
// composited, a root capture processor for the folder, the volume's node, the session
// record with the statistics, the layer appended to the layer index, and the commit.
//
// The captured folder stands as the top folder of its volume in the layer: the layer's
// volume node (identified by the folder's live volume unless the options name one)
// holds the folder's subfolders, and its record is the folder's own record. A folder
// that did not change at all is carried over: no file record and no record of the
// folder is written, only a bare volume record without metadata, so that the composite
// of the layers shows the previous layer's folder through it.
//
// Use: call registerLayerCatalog() once before making any archive, then
//   auto result = testing::captureFolder(archivePath, folder);          // opens, commits, closes
//   auto result = testing::captureFolder(package, folder, options);     // an archive open for capture
// The package form commits with finish() and leaves the package open for more work.
//
// Threads: runs the whole capture on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "status/ProcessDelegate.h"
#include "foundation/KLException.h"
#include "processing/Filter.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

class CaptureCommandServices;
class CaptureContext;
class CaptureProcessor;
class CaptureStatistics;
class LayerSession;
class RepositoryPackage;
class WBDirectory;

namespace testing {

struct CaptureOptions {
  // The running command as the processors see it; null: a stand-in that never cancels,
  // with a status monitor of its own.
  std::shared_ptr<ProcessDelegate> delegate;
  // The capture command's services (ignored folders, decision lines); null: none.
  std::shared_ptr<CaptureCommandServices> command;
  // The root processor's filter; null: everything.
  FilterRef filter;
  // The owner of the captured items; null: "kavrell-test" with serial number 1.
  ClientIdentifierRef client;
  // The volume the layer names; null: the folder's live volume.
  VolumeIdentifierRef volume;
  // Whether items marked excluded from backups are captured anyway.
  bool ignoreSystemBackupExclusions = true;
  // De-duplication deferred: no shifted-duplicate search.
  bool disableScanning = false;
  // Whether a history node is looked up (NO: every item is captured again).
  bool useHistory = true;
  // Whether the items captured with a "scrape" preference are deleted at the end (NO:
  // they stay listed in the context).
  bool removeScrapedItems = true;
  // Called with the context before the session starts (e.g. to change the search schedule).
  std::function<void(CaptureContext&)> configureContext;
  // Makes the root processor (for kinds of capture processors); null: a CaptureProcessor.
  std::function<std::shared_ptr<CaptureProcessor>(std::shared_ptr<WBDirectory>, std::shared_ptr<CaptureContext>)>
      makeProcessor;
  // Called with the root processor just before it runs (filter, event tree, switches).
  std::function<void(CaptureProcessor&)> configureProcessor;
};

struct CaptureResult {
  // The new layer, as appended to the layer index; null when nothing could be written.
  std::shared_ptr<LayerSession> layer;
  uint32_t sessionNumber = 0;
  // The number of the folder's record that the volume node names.
  uint32_t volumeRecord = 0;
  std::shared_ptr<CaptureStatistics> statistics;
  std::shared_ptr<CaptureContext> context;
  // A soft failure that stopped the walk (the layer is still written, flagged incomplete).
  std::optional<KLException> softException;
};

// Captures the folder into a new layer of the archive, which must be open for capture
// (PreparationMode::captureWithDataHash()); commits (finish). A hard failure of the walk
// is raised and nothing is committed.
CaptureResult captureFolder(const std::shared_ptr<RepositoryPackage>& package, const std::string& folder,
                            const CaptureOptions& options = {});
// The same for the archive at the path: opens it for capture, captures, commits, closes.
CaptureResult captureFolder(const std::string& archivePath, const std::string& folder,
                            const CaptureOptions& options = {});

}  // namespace testing
}  // namespace kavrell
