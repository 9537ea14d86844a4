// CorrectionCodeStaging: the staged companion files of a new correction configuration.
#include "commands/CorrectionCodeStaging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/FileCalls.h"
#include "repository/io/CorrectedFileContent.h"
#include "repository/io/ErasureCoder.h"

namespace kavrell {

namespace {

// Stripes per step: a few MiB, so that every code file is written in long runs.
constexpr uint64_t kStripesPerStep = 32;

std::string folderOfPath(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
std::string nameOfPath(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Touches no file: `staged_` stays null until begin(), which has to come before add(), complete()
// and promotionSteps().
CorrectionCodeStaging::CorrectionCodeStaging(WBPathRef dataPath, CorrectionConfiguration configuration)
    : dataPath_(std::move(dataPath)), configuration_(configuration) {}

// Closes without throwing and deletes nothing. Staged files stay in the folder until discard() or
// the next begin() clears them.
CorrectionCodeStaging::~CorrectionCodeStaging() {
  if (staged_ && staged_->isOpen()) staged_->closeReturningException();
}

// Paths are collected before the first delete, because changing a folder while iterating over it
// leaves open which entries are seen. A folder that cannot be opened yields no entries and no
// exception; a failed delete throws, unless the file is already gone.
void CorrectionCodeStaging::removeLeftovers(const WBPathRef& folder) {
  std::error_code error;
  std::vector<std::string> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(folder->path(), error)) {
    const std::string name = entry.path().filename().string();
    // Never a link or a folder: only what a staging run makes.
    if (name.rfind(kStagedPrefix, 0) == 0 && entry.is_regular_file(error) && !entry.is_symlink(error))
      doomed.push_back(entry.path().string());
  }
  for (const auto& path : doomed) {
    Logr::logFormat(kLogDebug, LogLine(), "deleting staged correction file %s", nameOfPath(path).c_str());
    if (FileCalls::current().unlink(path.c_str()) != 0 && errno != ENOENT)
      throw KLException::ioErrnoWithReason("cannot delete staged correction file").setStrPath(path);
  }
}

// A whole number of stripes, so steps of this size starting at 0 never split one: a stripe of 128
// KiB gives steps of 4 MiB.
uint64_t CorrectionCodeStaging::stepSize() const { return configuration_.stripeSize() * kStripesPerStep; }

std::string CorrectionCodeStaging::stagedDataPath() const {
  return (std::filesystem::path(folderOfPath(dataPath_->path())) / kStagedDataName).string();
}

// Clearing comes first because the files below are created exclusively, and one left by an earlier
// run would make that fail.
void CorrectionCodeStaging::begin(uint64_t dataLength) {
  removeLeftovers(WBPath::pathWithPath(folderOfPath(dataPath_->path())));
  // A sparse file of the data file's length: the lengths the companions are checked
  // against, without a copy of the data.
  auto placeholder = WBFileContent::contentOfPathObject(WBPath::pathWithPath(stagedDataPath()));
  placeholder->createAndOpen(O_RDWR | O_EXCL, 0644);
  try {
    placeholder->setEof(dataLength);
    placeholder->close();
  } catch (...) {
    // An error from this close is dropped so that the first failure is the one rethrown.
    placeholder->closeReturningException();
    throw;
  }
  // Built on the placeholder's path, so the companions get names of their own and the archive's
  // current ones stay untouched while this run writes.
  staged_ = std::make_shared<CorrectedFileContent>(WBPath::pathWithPath(stagedDataPath()),
                                                   CorrectionCoder::bestCoderForConfiguration(configuration_));
  // The companions start empty and are filled in order: their lengths are what this run makes.
  staged_->setRegenerateMode(CorrectedFileContent::kRepairModeRegenerate);
  for (const auto& companion : staged_->companionContent()) {
    companion->createAndOpen(O_RDWR | O_EXCL, 0644);
    companion->close();
  }
  staged_->open(O_RDWR);
}

// Codes and checksums are made from the same bytes at the same position, so one pass over the data
// file fills both.
void CorrectionCodeStaging::add(uint64_t position, const uint8_t* data, size_t length) {
  staged_->generateCorrectionCodesAtPosition(position, data, length);
  staged_->generateChecksumsAtPosition(position, data, length);
}

// Only the placeholder is deleted; the companions wait under their staged names. `staged_` is kept
// after closing, since promotionSteps() still reads the paths from it.
void CorrectionCodeStaging::complete() {
  // On the device before the commit's journal can name them.
  staged_->flush();
  staged_->close();
  const std::string placeholder = stagedDataPath();
  if (FileCalls::current().unlink(placeholder.c_str()) != 0 && errno != ENOENT)
    throw KLException::ioErrnoWithReason("cannot delete staged correction file").setStrPath(placeholder);
}

// Can be called before begin(), when `staged_` is null. A failed delete is logged rather than
// thrown, so it cannot replace the error that led here.
void CorrectionCodeStaging::discard() noexcept {
  try {
    if (staged_ && staged_->isOpen()) staged_->closeReturningException();
    removeLeftovers(WBPath::pathWithPath(folderOfPath(dataPath_->path())));
  } catch (const std::exception& failure) {
    Logr::log(kLogDebug, Logr::debugMessage("cannot remove staged correction files"), failure);
  }
}

// Goes depth first, each companion followed by its own companions; null content gives an empty
// list. promotionSteps() pairs two such lists by index and so relies on this fixed order.
std::vector<std::string> CorrectionCodeStaging::companionPaths(const WBFileContentRef& content) {
  std::vector<std::string> paths;
  if (!content) return paths;
  for (const auto& companion : content->companionContent()) {
    paths.push_back(companion->path());
    for (const auto& inner : companionPaths(companion)) paths.push_back(inner);
  }
  return paths;
}

std::vector<PromotionStep> CorrectionCodeStaging::promotionSteps(const WBFileContentRef& current) const {
  const auto staged = companionPaths(staged_);
  // This content is made only to learn the final names. With the same configuration on both sides,
  // entry i of one list is the counterpart of entry i of the other.
  const auto finals = companionPaths(std::make_shared<CorrectedFileContent>(
      dataPath_, CorrectionCoder::bestCoderForConfiguration(configuration_)));
  if (staged.size() != finals.size())
    throw KLException(KLException::Bug, "staged correction files do not match their final names");
  std::vector<PromotionStep> steps;
  std::set<std::string> kept;
  for (size_t i = 0; i < staged.size(); ++i) {
    steps.push_back({PromotionStep::Kind::MoveScribble, nameOfPath(finals[i]), nameOfPath(staged[i])});
    kept.insert(nameOfPath(finals[i]));
  }
  for (const auto& path : companionPaths(current)) {
    const std::string name = nameOfPath(path);
    // A current file whose name the new configuration also uses gets no removal step, which would
    // otherwise delete the file just moved there. With current files A and B and final names B and
    // C, only A is removed.
    if (!kept.count(name)) steps.push_back({PromotionStep::Kind::RemovePrimary, name, name});
  }
  return steps;
}

// For dropping the codes altogether: nothing is staged, so it needs no instance, and content
// without companions gives no steps.
std::vector<PromotionStep> CorrectionCodeStaging::removalSteps(const WBFileContentRef& current) {
  std::vector<PromotionStep> steps;
  for (const auto& path : companionPaths(current))
    steps.push_back({PromotionStep::Kind::RemovePrimary, nameOfPath(path), nameOfPath(path)});
  return steps;
}

}  // namespace kavrell
