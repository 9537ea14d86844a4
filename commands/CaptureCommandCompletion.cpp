// CaptureCommand: after the walk, the new layer, the summary and the status
// record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "commands/CaptureCommand.h"
#include "status/CommandStatus.h"
#include "status/CommandSummary.h"
#include "foundation/Archiving.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "catalog/metadata/IconFormat.h"
#include "catalog/metadata/IconPackage.h"
#include "processing/CaptureContext.h"
#include "processing/ItemCount.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewSessionPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/FillMap.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"

namespace kavrell {

namespace {

// The archive's name with the extension "alias" in place of its own.
std::string bookmarkFileName(const std::string& packagePath) {
  std::string name = WBPath::pathWithPath(packagePath)->name();
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name + ".alias";
}

// Opens the content's file for writing, created when missing, never through a link in
// its last step and only as a regular file: the engine may run as root in a folder that
// others can write. Anything else at its name (a link put there) is removed, never
// followed, and a new file made in its place: the file is written whole.
void openRegularFileForWriting(WBFileContent& content) {
  const std::string path = content.path();
  FileCalls& calls = FileCalls::current();
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = calls.open(path.c_str(), flags, 0664);
  struct stat status {};
  // A file with other hard links is replaced too: a write would reach them.
  const bool regular = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
  // ELOOP: a link; ENXIO: a pipe nobody reads, or a socket.
  if (!regular && (fd >= 0 || errno == ELOOP || errno == ENXIO)) {
    if (fd >= 0) calls.close(fd);
    Logr::log(kLogCaution, Logr::log(kLogCaution, "Replacing an entry that is not a regular file"), "Path",
              PlistValue(path));
    if (calls.unlink(path.c_str()) != 0)
      throw KLException(KLException::IO, "not a regular file").setPOSIXErr(errno, "unlink").setStrPath(path);
    fd = calls.open(path.c_str(), flags | O_EXCL, 0664);
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1)) {
      calls.close(fd);
      throw KLException(KLException::IO, "not a regular file").setStrPath(path);
    }
  }
  if (fd < 0) throw WBFileContent::writeFailure(errno, "cannot open or create file", path).setAPI("open");
  content.adoptDescriptor(fd, O_WRONLY, &status);
  if (WBFileContent::autoFixEffectiveOwnership()) content.setEffectiveOwner();
}

// Writes the bytes as the file's whole content in the folder, never following a
// link in the last step and never through a folder that is a link.
void writeFileInFolder(const std::string& folder, const std::string& name, const PlistData& bytes) {
  int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) throw KLException::ioErrnoWithReason("cannot open folder").setFolder(PlistValue(folder));
  int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int openError = errno;
  ::close(directory);
  const std::string path = WBNewCPath(folder, name);
  if (fd < 0) throw WBFileContent::writeFailure(openError, "cannot create file", path).setAPI("open");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of nothing with no error still means the volume took no more.
      const int writeError = wrote == 0 ? ENOSPC : errno;
      ::close(fd);
      throw WBFileContent::writeFailure(writeError, "cannot write file", path).setAPI("write");
    }
    done += size_t(wrote);
  }
  // Made by root (the user could not be switched to): the user owns it all the
  // same.
  if (Process::isRunningAsRoot() && Process::userID() != 0) (void)!::fchown(fd, Process::userID(), Process::groupID());
  ::close(fd);
}

// The user sees a failure's reason alone: a write that failed says which file and
// what the system answered, as the archive's other writers do.
KLException namingFileAndReason(const KLException& failure, const std::string& path) {
  const auto err = failure.details().find("POSIXErr");
  if (err == failure.details().end() || failure.reason().find(path) != std::string::npos) return failure;
  KLException named = WBFileContent::writeFailure(int(err->second.intValue(EIO)), "cannot write file", path);
  for (const auto& [key, value] : failure.details())
    if (!named.details().count(key)) named.details()[key] = value;
  return named;
}

}  // namespace

std::string CaptureCommand::summaryHeadLine(uint32_t itemCount, int64_t logicalData, int64_t duplicateData) {
  const double share = logicalData > 0 ? double(duplicateData) * 100.0 / double(logicalData) : 0.0;
  std::string line = "Captured " + std::to_string(itemCount) + (itemCount == 1 ? " item" : " items") + ", " +
                     stringWithReadableSize(uint64_t(std::max<int64_t>(0, logicalData)));
  if (share > 1.0) line += " (" + std::to_string(unsigned(share + 0.5)) + "% duplicate)";
  return line;
}

// ---- The new layer ----

void CaptureCommand::writeNewLayer() {
  auto package = repository();
  auto store = package->packageStore();
  auto sink = store->packageSink();
  auto stats = captureContext_->sessionStats();

  // The computer's icon.
  uint32_t iconNumber = 0;
  auto icon = IconPackage::makeWithGenericIcon(kComputerIconType);
  if (icon && icon->hasImageData()) {
    if (const uint64_t written = icon->storeInRepository(*package)) {
      stats->setPhysicalData(stats->physicalData() + int64_t(written));
      stats->setIconCount(stats->iconCount() + 1);
    }
    iconNumber = icon->number();
  } else {
    KLException missing(KLException::IO, "no icon for computer");
    Logr::logMessageWithExceptionDetails(kLogCurious, LogLine(), "No computer icon", &missing);
  }

  // The session record. An incomplete layer carries no change-history
  // bookmarks: the next capture continues from the last complete one.
  auto record = std::make_shared<NewSessionPackage>(sink->envelopeSink());
  record->setSessionID(*session_);
  record->setSessionStats(stats);
  record->appendUniqueClient(client_, iconNumber);
  if (stopped()) {
    record->setFlags(uint16_t(kIncompleteLayerFlag));
    bookmarks_.clear();
  }
  for (const auto& bookmark : bookmarks_) record->addBookmark(bookmark);
  store->writePackage(*record);
  newLayer_->setSessionPackageNumber(record->number());

  auto layers = package->layerSet();
  if (captureContext_->rescannedFiles() || canceled()) {
    newLayer_->setSessionInfo(record);
    std::vector<LayerSessionRef> all = layers->layers();
    all.push_back(newLayer_);
    const std::vector<LayerSessionRef> chosen = {newLayer_};
    rebuildPackageReferencesForLayers(&chosen, all);
  }
  store->content()->flush();

  verifyNewRecords();

  layers->addNewLayer(newLayer_);
  sink->setPackageReferences(nullptr);

  composeOutline();
  writeArchiveBookmark();
  lowerCompactFirstPosition();
}

void CaptureCommand::verifyNewRecords() {
  if (!postCaptureVerify_ || canceled()) return;
  auto verifying = CommandStatus::make(statusMonitor(), "Verifying new records");
  auto fresh = newLayer_->packageReferences()->copyBig();
  for (const auto& layer : repository()->layerSet()->layers())
    if (auto references = layer->packageReferences()) fresh->minusSet(references.get());
  verifying->setProgressMinMax(0, int64_t(fresh->packageCount()));
  std::atomic<uint64_t> verified{0};
  try {
    repository()->packageStore()->packageSource()->blastPackagesInSet(
        *fresh, 0,
        [&](const std::shared_ptr<ContentPackage>&, const SourceEnvelopeRef&) {
          verifying->incrementProgress();
          verified.fetch_add(1, std::memory_order_relaxed);
        },
        [this] { cancelOrPauseCheckpoint(); });
    Logr::log(kLogPlain, "Verified " + stringWithReadableInteger(long(verified.load())) + " new records");
  } catch (const KLException& e) {
    if (e.name() != KLException::Cancel) {
      auto line = Logr::log(kLogFailure, "New records failed to verify");
      Logr::log(kLogDetails, line, e);
      throw;
    }
    // The layer is written whole already: a cancel now only skips the
    // read-back.
    Logr::log(kLogCurious,
              "Post-capture verify canceled; continuing without "
              "verifying new records");
    uncancel();
  }
}

void CaptureCommand::composeOutline() {
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Updating history");
  std::vector<FullyQualifiedIdentifierRef> identifiers;
  if (auto composite = repository()->layerSet()->compositeAllLayers())
    composite->appendOutlineNodeIdendifiersTo(identifiers);
  PlistArray outline;
  outline.reserve(identifiers.size());
  for (const auto& identifier : identifiers) {
    PlistObjectRef object = identifier;
    outline.emplace_back(object);
  }
  const PlistValue root(outline);
  pendingOutline_ = dataForRootObject(root, true);
}

// The outline names the layers of the archive, so it is written only once they
// are committed: a capture that dies before leaves the outline of the earlier
// layers.
void CaptureCommand::writeOutline() {
  if (!pendingOutline_) return;
  PlistData bytes = std::move(*pendingOutline_);
  pendingOutline_.reset();
  auto content = repository()->componentFileContentWithName(kOutlineFileName);
  openRegularFileForWriting(*content);
  try {
    content->setEof(0);
    content->writeWholeData(bytes);
    // The status record is renamed into place next: the outline reaches the disk first.
    content->flushSynchronous();
  } catch (const KLException& failure) {
    content->closeReturningException();
    throw namingFileAndReason(failure, content->path());
  } catch (...) {
    content->closeReturningException();
    throw;
  }
  content->close();
}

void CaptureCommand::writeArchiveBookmark() {
  const std::string packagePath = repository()->completePath();
  try {
    auto folder = KLPath::userKLPreferencesPathToGroup(kRecentCapturesGroup);
    const std::string name = bookmarkFileName(packagePath);
    const std::string file = folder->pathToFile(name);
    // The file lies in the user's own folders: it is written as the user, so
    // that a link placed there cannot lead the engine's privileges anywhere
    // else.
    const bool wasRoot = Process::isRunningAsRoot();
    if (wasRoot) Process::runAsUser();
    try {
      const PlistData bookmark = bookmarkdata::make(packagePath, WBBookmarkPath::externalFileProperties(), 1024);
      writeFileInFolder(folder->path(), name, bookmark);
    } catch (const std::exception& e) {
      Logr::debugFormat("%s problem creating bookmark from repository URL (%s): %s", "-[CaptureCommand execute]",
                        WBPath::pathWithPath(packagePath)->url().c_str(), e.what());
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        if (wasRoot) Process::runAsRoot();
        errno = error;
        throw KLException::ioErrnoWithReason("failed to remote alias").setFile(PlistValue(file));
      }
    }
    if (wasRoot) Process::runAsRoot();
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, LogLine(), e);
  }
}

void CaptureCommand::lowerCompactFirstPosition() {
  auto package = repository();
  if (package->compactCompressionLevel() <= package->captureCompressionLevel()) return;
  const uint64_t lowest = package->packageStore()->packageSink()->lowestNewUncompressedPackagePosition();
  // Nothing was written below the compact level.
  if (lowest == PackageSink::kNoUncompressedPosition) return;
  if (auto stored = package->settingForKey(kCompactFirstPositionSetting)) {
    if (stored->isNumber() && stored->intValue() <= int64_t(lowest)) return;
  }
  package->setSetting(PlistValue(int64_t(lowest)), kCompactFirstPositionSetting);
}

// ---- The summary ----

void CaptureCommand::logCaptureSummary() {
  auto stats = captureContext_ ? captureContext_->sessionStats() : nullptr;
  if (!stats) stats = std::make_shared<CaptureStatistics>();
  const int64_t logical = stats->logicalData();
  const double share = logical > 0 ? double(stats->duplicateData()) * 100.0 / double(logical) : 0.0;
  auto line = Logr::log(kLogPlain, summaryHeadLine(uint32_t(itemsTaken(*stats)), logical, stats->duplicateData()));
  auto detail = [](int64_t bytes) { return stringWithReadableSizeDetail(uint64_t(std::max<int64_t>(0, bytes))); };
  Logr::log(kLogDetails, line, "captured", PlistValue(detail(logical)));
  Logr::log(kLogDetails, line, "written", PlistValue(detail(stats->physicalData())));
  if (deferDeDup_) {
    Logr::log(kLogDetails, line, "duplicate: none (de-duplication deferred)");
  } else {
    char text[64];
    std::snprintf(text, sizeof text, ", %.2f%%", share);
    Logr::log(kLogDetails, line, "duplicate: " + detail(stats->duplicateData()) + text);
  }
  const double elapsed = stats->elapsedTime();
  if (elapsed > 0) {
    const double perMinute = double(logical) / (elapsed / 60.0);
    Logr::log(kLogDetails, line, "rate: " + stringWithReadableSize(uint64_t(std::max(0.0, perMinute))) + "/min");
  } else {
    Logr::log(kLogDetails, line, "rate: -/min");
  }
  Logr::log(kLogDetails, line, "files", PlistValue(stringWithReadableInt(int(stats->fileCount()))));
  Logr::log(kLogDetails, line, "folders", PlistValue(stringWithReadableInt(int(stats->directoryCount()))));
  Logr::log(kLogDetails, line, "icons", PlistValue(stringWithReadableInt(int(stats->iconCount()))));
  if (auto monitor = statusMonitor()) {
    CommandSummary summary{"Captured"};
    summary.items = itemsTaken(*stats);
    summary.bytesRead = logical;
    summary.bytesStored = stats->physicalData();
    summary.publish(*monitor);
  }
}

// ---- The status record ----

void CaptureCommand::updateCaptureStatus(const RepositoryStatus::Ref& status) {
  if (!status) return;
  if (canceled()) {
    if (auto root = Logr::rootLogLine()) status->setLogLineIdentifier(root->description());
  } else {
    noteCaptureTime(*status, std::chrono::system_clock::now());
    status->setCaptureWarning(false);
  }
  if (auto fill = repository()->fillMap()) status->setRepositoryFree(fill->totalFree());
  status->updateSizes();
}

void CaptureCommand::noteCaptureTime(RepositoryStatus& status, PlistDate now) {
  if (auto previous = status.lastCaptureDate()) {
    const double interval = std::chrono::duration<double>(now - *previous).count();
    double mean = status.meanCaptureInterval().value_or(0.0);
    if (mean == 0.0) mean = interval;
    status.setMeanCaptureInterval((mean * 4 + interval) / 5);
  }
  status.setLogLineIdentifier(std::nullopt);
  status.setLastCaptureDate(now);
}

}  // namespace kavrell
