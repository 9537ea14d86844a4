// Temporary stand-in for the file-data part of the capture processor: stores each file
// as whole 32 KiB blocks through the archive's de-duplicating write, without read-ahead,
// shifted search or repetition recognition. The full implementation replaces this file.
#include <cerrno>
#include <fstream>
#include <vector>

#include "commands/status/FileCommandStatus.h"
#include "foundation/Logr.h"
#include "metadata/Metadata.h"
#include "metadata/MetadataCapture.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureProcessor.h"
#include "repository/layer/CaptureStatistics.h"
#include "repository/layer/NewDirectoryPackage.h"
#include "repository/layer/NewFilePackage.h"
#include "repository/package/PackageNumberSet.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

void CaptureProcessor::captureJudgedFile(const WBFileInfo::Ref& item, FileCaptureJudgement judgement) {
  auto stats = context_->sessionStats();
  auto package = std::make_shared<NewFilePackage>(repository()->packageStore()->packageSink()->envelopeSink());
  try {
    package->setName(item->name());
    if (auto link = item->asSymbolicLink()) {
      captureLink(link, *package);
    } else {
      captureFile(item, *package, nullptr);
    }
    captureAttributesForObject(*judgement.metadata, *item);
    package->setMetadata(judgement.metadata);
    writeOverflowExtendedAttributesForPackage(*judgement.metadata, package.get(), *repository());
  } catch (const KLException& e) {
    if (e.name() != KLException::IO) throw;
    auto found = e.details().find("POSIXErr");
    if (found != e.details().end() && found->second.intValue() == ENOENT) return;
    Logr::logMessageWithExceptionDetails(e.preferredLogClass(), generalProblemLogLineForItem(item),
                                         "Could not capture file", &e);
    stats->setFileFailures(stats->fileFailures() + 1);
    return;
  }
  std::weak_ptr<CatalogProcessor> weakSelf = shared_from_this();
  auto firstLink = judgement.firstLink;
  addPendingFilePackageWrite([weakSelf, package, firstLink]() {
    auto self = std::static_pointer_cast<CaptureProcessor>(weakSelf.lock());
    if (!self || !self->newDirectoryPkg_) return;
    auto statistics = self->context_->sessionStats();
    uint64_t bytes = self->repository()->packageStore()->writePackage(*package);
    statistics->setPhysicalData(statistics->physicalData() + int64_t(bytes));
    statistics->setFileCount(statistics->fileCount() + 1);
    statistics->setFilePackageCount(statistics->filePackageCount() + 1);
    if (firstLink) self->context_->registerFilePackage(package->number(), firstLink->device, firstLink->inode);
    self->newDirectoryPkg_->fileSet()->addPackage(package->number());
  });
  if (!contentsOpaque_ && !contentsInvisible_) {
    stats->setItemCount(stats->itemCount() + 1);
    if (auto status = context_->captureStatus()) status->setItemCount(stats->itemCount());
  }
}

void CaptureProcessor::captureFile(const WBFileInfo::Ref& item, NewFilePackage& package,
                                   std::shared_ptr<CaptureRepetitionRecognizer>) {
  std::ifstream in(item->cPath(), std::ios::binary);
  if (!in) throw KLException::ioErrnoWithReason("cannot open file").setFileInfo(*item);
  std::vector<uint8_t> block(kBlockLength);
  std::vector<uint32_t> numbers;
  int64_t length = 0;
  auto stats = context_->sessionStats();
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
    auto got = size_t(in.gcount());
    if (got == 0) break;
    uint64_t written = 0;
    numbers.push_back(repository()->writeData(block.data(), got, &written));
    stats->setPhysicalData(stats->physicalData() + int64_t(written));
    if (written == 0) stats->setDuplicateData(stats->duplicateData() + int64_t(got));
    length += int64_t(got);
  }
  if (in.bad()) throw KLException::ioErrnoWithReason("cannot read file").setFileInfo(*item);
  stats->setLogicalData(stats->logicalData() + length);
  if (length == 0) return;
  size_t fork = package.createFork("", length);
  for (uint32_t number : numbers) package.appendDataPackage(number, fork);
}

void CaptureProcessor::captureLink(const std::shared_ptr<WBSymbolicLink>& link, NewFilePackage& package) {
  const std::string& target = link->contents();
  if (target.empty()) return;
  uint64_t written = 0;
  uint32_t number = repository()->writeData(reinterpret_cast<const uint8_t*>(target.data()), target.size(), &written);
  size_t fork = package.createFork("", int64_t(target.size()));
  package.appendDataPackage(number, fork);
  auto stats = context_->sessionStats();
  stats->setLogicalData(stats->logicalData() + int64_t(target.size()));
  stats->setPhysicalData(stats->physicalData() + int64_t(written));
}

bool CaptureProcessor::captureVarnixToFile(NewFilePackage& package, size_t fork, const uint8_t* data, size_t length,
                                           uint64_t, CaptureRepetitionRecognizer*) {
  uint64_t written = 0;
  package.appendDataPackage(repository()->writeData(data, length, &written), fork);
  return written != 0;
}

uint32_t CaptureProcessor::findVarnix(const uint8_t*, size_t, uint64_t, CaptureRepetitionRecognizer*) { return 0; }

std::shared_ptr<CircularBufferBlaster> CaptureProcessor::sharedBufferBlaster() { return nullptr; }

void CaptureProcessor::killBufferBlaster() {}

}  // namespace kavrell
