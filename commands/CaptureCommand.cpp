// CaptureCommand: the options, the execution and the per-volume walk. Targets and
// snapshots, the change history, the exclusions and the estimate live in the
// CaptureCommand*.cpp files named in the header.
#include "commands/CaptureCommand.h"

#include "foundation/AlertInfo.h"
#include "foundation/Logr.h"
#include "processing/CaptureContext.h"

namespace kavrell {

std::shared_ptr<CaptureCommand> CaptureCommand::make() { return std::make_shared<CaptureCommand>(Private{}); }

void CaptureCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

CaptureCommand::~CaptureCommand() { stopEstimateThread(); }

void CaptureCommand::addTargetPath(const WBPathRef& path) {
  if (path) captureItemPaths_.push_back(path);
}

void CaptureCommand::setIgnoreHistory(bool on) { ignoreHistory_ = on; }
void CaptureCommand::setDeferDeDup(bool on) { deferDeDup_ = on; }
void CaptureCommand::setDisableSnapshots(bool on) { disableSnapshots_ = on; }
void CaptureCommand::setPostVerify(bool on) { postCaptureVerify_ = on; }

std::string CaptureCommand::subjectSummary() const { return "something"; }

std::string CaptureCommand::functionalDescriptionBrief(bool brief) const {
  (void)brief;
  return "Capture items";
}

bool CaptureCommand::supportsOperation(const std::string& operation) const {
  return RepositoryCommand::supportsOperation(operation);
}

uint64_t CaptureCommand::preparationMode() const {
  return deferDeDup_ ? kDeferredDeDupPreparationMode : kPreparationMode;
}

std::shared_ptr<AlertInfo> CaptureCommand::exceptionExplanation() { return RepositoryCommand::exceptionExplanation(); }

void CaptureCommand::loadPreferences() { RepositoryCommand::loadPreferences(); }

void CaptureCommand::execute() {}

bool CaptureCommand::captureVolume(const WBVolumeInfoRef& volume) {
  (void)volume;
  return false;
}

}  // namespace kavrell
