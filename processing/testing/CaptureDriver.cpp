#include "processing/testing/CaptureDriver.h"

#include "status/testing/RecordingStatusMonitor.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/IconPackage.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureProcessor.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

namespace {

constexpr uint16_t kSessionIncompleteFlag = 0x0100;
constexpr uint16_t kNoOwnershipFlag = 0x0800;

// The volume's node in the archive's layers composited; null when there is none. The
// composite's root goes into `root`, which must outlive the walk (nodes hold their
// owners weakly), as the capture command keeps it.
LayerContainerNodeRef historyNodeFor(RepositoryPackage& package, const ClientIdentifierRef& client,
                                     const VolumeIdentifierRef& volume, std::shared_ptr<LayerRoot>& root) {
  auto layers = package.layerSet();
  if (!layers || layers->count() == 0) return nullptr;
  auto composite = layers->compositeAllLayers();
  if (!composite) return nullptr;
  root = composite;
  auto clientNode = composite->nodeForClient(client, false);
  if (!clientNode) return nullptr;
  auto volumeNode = clientNode->nodeForVolumeID(volume, false);
  if (volumeNode) volumeNode->resolvedDetails();
  return volumeNode;
}

// A record for the captured folder when its processor left none (a strut, or nothing).
uint32_t writeTopFolderRecord(RepositoryPackage& package, CaptureContext& context, WBDirectory& folder) {
  NewDirectoryPackage record(package.packageStore()->packageSink()->envelopeSink());
  const SessionIdentifier session = context.sessionID();
  record.setSessionID(session);
  record.setDirectory(std::make_shared<FileSystemDirectoryIdentifier>(
      *folder.pathObject(), session.number(), context.client() ? context.client()->serialNumber() : 0));
  auto icon = IconPackage::makeWithObject(folder, std::nullopt);
  record.setIconPackageNumber(icon->number());
  auto volume = folder.volumeInfo();
  if (volume && !volume->usesOwnership()) record.setFlags(kNoOwnershipFlag);
  auto stats = context.sessionStats();
  stats->setPhysicalData(stats->physicalData() + int64_t(package.packageStore()->writePackage(record)));
  stats->setDirectoryPackageCount(stats->directoryPackageCount() + 1);
  return record.number();
}

}  // namespace

CaptureResult captureFolder(const std::shared_ptr<RepositoryPackage>& package, const std::string& folder,
                            const CaptureOptions& options) {
  std::shared_ptr<ProcessDelegate> delegate = options.delegate;
  // The command when a test gives none: never cancelled, with a status monitor that
  // keeps what it is shown.
  if (!delegate) delegate = std::make_shared<CountingDelegate>(0, std::make_shared<RecordingStatusMonitor>());
  ClientIdentifierRef client = options.client ? options.client : ClientIdentifier::make("kavrell-test", 1);

  CaptureResult result;
  auto context = std::make_shared<CaptureContext>(delegate, package);
  result.context = context;
  context->setClient(client);
  context->loadPropertiesFromRepository();
  context->setDisableScanning(options.disableScanning);
  context->setCaptureCommand(options.command);
  if (options.configureContext) options.configureContext(*context);
  context->newSession();
  context->startStats();
  context->createStatusReporters();
  const SessionIdentifier session = context->sessionID();
  result.sessionNumber = session.number();
  result.statistics = context->sessionStats();

  auto layer = LayerSession::make();
  auto clientNode = layer->layerRoot()->nodeForClient(client, true);
  auto references = BigPackageSet::make();
  layer->setPackageReferences(references);
  auto sink = package->packageStore()->packageSink();
  sink->setPackageReferences(references);

  auto directory = WBDirectory::directoryWithPath(folder);
  VolumeIdentifierRef volume = options.volume;
  if (!volume) {
    auto own = std::make_shared<VolumeIdentifier>(*directory->volumeInfo());
    own->associateWithSessionNumber(session.number(), client->serialNumber());
    volume = own;
  }
  std::shared_ptr<LayerRoot> historyRoot;
  LayerContainerNodeRef history = options.useHistory ? historyNodeFor(*package, client, volume, historyRoot) : nullptr;

  auto processor = options.makeProcessor ? options.makeProcessor(directory, context)
                                         : CatalogProcessor::make<CaptureProcessor>(directory, context);
  processor->setFilter(options.filter ? options.filter : EverythingFilter::filter());
  processor->setHistoryNode(history);
  processor->setTraverseMountpoints(true);
  processor->setTraverseDevices(false);
  processor->setIgnoreSystemBackupExclusions(options.ignoreSystemBackupExclusions);
  processor->setDelegate(delegate);
  if (options.configureProcessor) options.configureProcessor(*processor);
  try {
    processor->process();
  } catch (const KLException& e) {
    if (!e.isSoft()) {
      sink->setPackageReferences(nullptr);
      throw;
    }
    result.softException = e;
  }

  // The volume's node: the folder's record, or its previous one when it was carried over.
  LayerContainerNodeRef top = processor->newLayerNode();
  uint32_t record = 0;
  // A processor that passes through on its way to chosen items leaves a strut on
  // purpose: the volume stays transparent and the rest of it is inherited.
  const bool transparentByDesign = processor->forceTransparent() && !processor->isStopped() &&
                                   !processor->directoryIncomplete() && top && top->isStrut();
  if (transparentByDesign) {
    record = 0;
  } else if (top && top->hasDetails() && top->details() && top->details()->isFromPackage()) {
    record = top->details()->sourcePackageNumber();
  } else {
    // Also when the folder was carried over: the record written here has no metadata, so
    // the volume is transparent and the composite takes the folder from the earlier layer
    // (naming that layer's record would hide every subfolder it holds as nodes).
    record = writeTopFolderRecord(*package, *context, *directory);
  }
  result.volumeRecord = record;
  auto volumeNode = transparentByDesign ? LayerVolumeNode::makeWithVolumeID(volume)
                                        : LayerVolumeNode::makeWithVolumeID(volume, record);
  if (top) volumeNode->stealNodesFrom(top);
  clientNode->addNode(volumeNode);
  context->resetInodeRegistry();

  auto stats = context->sessionStats();
  stats->setEndTime();
  NewSessionPackage sessionRecord(sink->envelopeSink());
  sessionRecord.setSessionID(session);
  sessionRecord.setSessionStats(stats);
  sessionRecord.appendUniqueClient(client, 0);
  if (result.softException || delegate->canceled()) sessionRecord.setFlags(kSessionIncompleteFlag);
  package->packageStore()->writePackage(sessionRecord);
  layer->setSessionPackageNumber(sessionRecord.number());
  package->layerSet()->addNewLayer(layer);
  sink->setPackageReferences(nullptr);
  package->finish();
  result.layer = layer;

  if (options.removeScrapedItems &&
      (result.softException || (stats->fileFailures() == 0 && stats->directoryFailures() == 0)))
    context->removeScrapedItems();
  return result;
}

CaptureResult captureFolder(const std::string& archivePath, const std::string& folder, const CaptureOptions& options) {
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath);
  package->prepareWithMode(PreparationMode::captureWithDataHash());
  try {
    CaptureResult result = captureFolder(package, folder, options);
    package->close();
    return result;
  } catch (...) {
    package->close();
    throw;
  }
}

}  // namespace kavrell::testing
