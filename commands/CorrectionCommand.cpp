// CorrectionCommand: reading through the present codes, staging the new ones, and the
// commit that swaps them together with the settings.
#include "commands/CorrectionCommand.h"

#include <algorithm>
#include <vector>

#include "commands/CommandInfo.h"
#include "commands/CorrectionCodeStaging.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/CorrectionLevels.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PromotionJournal.h"
#include "status/CorrectionCommandStatus.h"

namespace kavrell {

CorrectionCommand::CorrectionCommand(Private) {}
CorrectionCommand::~CorrectionCommand() = default;

std::shared_ptr<CorrectionCommand> CorrectionCommand::make() { return std::make_shared<CorrectionCommand>(Private{}); }

void CorrectionCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

std::string CorrectionCommand::humanReadableName() const { return configurationIndex_ == 0 ? "Deflate" : "Inflate"; }

std::string CorrectionCommand::functionalDescriptionBrief(bool) const {
  const std::string archive = repositoryDisplayName();
  return archive.empty() ? humanReadableName() : humanReadableName() + " " + archive;
}

void CorrectionCommand::execute() {
  try {
    prepare();
    recode();
    finish();
  } catch (const std::exception& failure) {
    stopOnFailure(failure);
    throw;
  }
  Process::rescindSinglePowerManagerAssertion();
}

void CorrectionCommand::prepare() {
  correctionStatus_ = CorrectionCommandStatus::make(statusMonitor(), "Preflight archive");
  if (configurationIndex_ != 0 && !CorrectionConfigurationForLevel(int64_t(version_), int64_t(configurationIndex_))) {
    throw KLException(KLException::Syntax, "unknown error-correction level")
        .setDecimalDetail(long(configurationIndex_), "Level")
        .setDecimalDetail(long(version_), "Scheme");
  }
  prepareRepository();
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
}

void CorrectionCommand::recode() {
  auto content = repository()->packageStore()->content();
  const uint64_t length = content->eof();
  const auto configuration = CorrectionConfigurationForLevel(int64_t(version_), int64_t(configurationIndex_));
  if (configuration) {
    staging_ = std::make_unique<CorrectionCodeStaging>(content->pathObject(), *configuration);
    staging_->begin(length);
  }
  auto corrected = correctableContent(content);
  // Without codes before or after there is nothing to prove or to make.
  if (staging_ || corrected) readThrough(content, length);
  if (!configuration && corrected && !corrected->correctionTally()->empty()) {
    throw KLException(KLException::Data, "the error-correction codes mended damaged pages; repair the archive "
                                         "before removing its codes")
        .setStrPath(content->path())
        .setDecimalDetail(long(corrected->correctionTally()->rebuiltPageCount()), "Pages")
        .setFlag(".DataBad");
  }
  if (staging_) staging_->complete();
}

void CorrectionCommand::readThrough(const WBFileContentRef& content, uint64_t length) {
  correctionStatus_->setTaskDescription("Generating correction codes");
  correctionStatus_->setProgressMinMax(0, int64_t(length));
  const uint64_t step = staging_ ? staging_->stepSize() : kPlainStepSize;
  std::vector<uint8_t> buffer(step);
  for (uint64_t position = 0; position < length;) {
    cancelOrPauseCheckpoint();
    setRedundantProgress(position);
    const size_t count = size_t(std::min<uint64_t>(step, length - position));
    // The present codes mend what they can; damage beyond them raises and stops here.
    const size_t got = content->readAtPosition(position, buffer.data(), count, "cannot read data file");
    if (got != count) {
      throw KLException(KLException::Data, "data file shorter than its length")
          .setStrPath(content->path())
          .setFilePosition(position + got)
          .setFlag(".DataBad");
    }
    // A short last step: the page checksums cover whole pages, and past the end of the
    // file the data reads as zeros.
    if (count < buffer.size()) std::fill(buffer.begin() + ptrdiff_t(count), buffer.end(), uint8_t(0));
    if (staging_) staging_->add(position, buffer.data(), count);
    position += count;
  }
  setRedundantProgress(length);
}

void CorrectionCommand::setRedundantProgress(uint64_t position) {
  correctionStatus_->setByteCount(int64_t(position));
  correctionStatus_->setProgressLongLong(int64_t(position));
  const auto configuration = CorrectionConfigurationForLevel(int64_t(version_), int64_t(configurationIndex_));
  if (!configuration) return;
  const uint64_t k = configuration->deviceCount, m = configuration->codeCount;
  const uint64_t codes = position * m / k;
  correctionStatus_->setRedundantCount(int64_t(codes + (position + codes) / configuration->blockSize * 4));
}

void CorrectionCommand::finish() {
  auto package = repository();
  auto content = package->packageStore()->content();
  package->addPromotionSteps(staging_ ? staging_->promotionSteps(content)
                                      : CorrectionCodeStaging::removalSteps(content));
  package->setSetting(PlistValue(int64_t(configurationIndex_)), RepositoryPackage::kCorrectionCodeLevelKey);
  package->setSetting(PlistValue(int64_t(version_)), RepositoryPackage::kCorrectionCodeSchemeKey);
  auto status = RepositoryStatus::statusForRepository(*package);
  package->finish();
  package->close();
  staging_.reset();
  try {
    status->updateSizes();
    status->save();
  } catch (const std::exception& failure) {
    // The codes are in place; sizes shown by the status catch up with the next command.
    Logr::log(kLogWarning, Logr::debugMessage("cannot update the archive's status"), failure);
  }
  correctionStatus_->setTaskDescription(humanReadableName() + " complete");
}

void CorrectionCommand::stopOnFailure(const std::exception& failure) {
  Process::rescindSinglePowerManagerAssertion();
  const bool opened = repository() && repository()->isOpen();
  // Before the commit's journal nothing of this run may reach the archive: the old codes
  // and settings stay. A commit that failed after its journal was written is finished by
  // the next open, which moves the staged files into place.
  if (opened) repository()->setAbandon(true);
  const bool committing = repository() && PromotionJournal(repository()->packageDirectoryPath()).pending();
  if (staging_ && !committing) staging_->discard();
  staging_.reset();
  stopWithException(failure);
  if (opened) recordFailureInArchiveStatus(failure);
}

}  // namespace kavrell
