/*
 * Removes one folder in at most two attempts. The walk only prepares and shows the status;
 * endProcess calls removeTree, and when problems came back and releaseLockedItems lifted a flag,
 * it calls removeTree again. What the last attempt reports is then logged and handed on. Whether
 * parent_ is set decides if the removal starts from an open folder or from trustedRoot_ and a
 * path.
 */
#include "processing/DeleteProcessor.h"

#include <cerrno>

#include "foundation/Logr.h"
#include "processing/LockFlagRelease.h"

namespace kavrell {

namespace {

// The generic folder icon among the reserved icon numbers.
constexpr uint32_t kGenericFolderIcon = 0xFFFFFF01;

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

DeleteProcessor::DeleteProcessor(std::shared_ptr<WBDirectory> directory,
                                 std::shared_ptr<CommandStatusMonitoring> statusMonitor, std::string trustedRoot)
    : MutationProcessor(std::move(directory), nullptr),
      statusMonitor_(std::move(statusMonitor)),
      trustedRoot_(std::move(trustedRoot)) {
  if (statusMonitor_) deleteStatus_ = FileCommandStatus::make(statusMonitor_, "Deleting");
  if (trustedRoot_.empty()) trustedRoot_ = parentOf(processDirectory_->cPath());
}

DeleteProcessor::DeleteProcessor(std::shared_ptr<WBDirectory> directory,
                                 std::shared_ptr<CommandStatusMonitoring> statusMonitor, DirectoryHandle::Ref parent)
    : DeleteProcessor(std::move(directory), std::move(statusMonitor), std::string()) {
  // The delegated constructor has already filled trustedRoot_ from the path, but removeTree reads
  // it only while parent_ is null.
  parent_ = std::move(parent);
}

void DeleteProcessor::preProcess() {
  // Read through a descriptor from the holding folder where there is one (a link that
  // took the folder's place is not opened; the removal unlinks it).
  int err = 0;
  if (auto held = parent_ ? parent_->openChild(processDirectory_->cName(), err) : nullptr) {
    processDirectory_->setHandle(held);
  }
  MutationProcessor::preProcess();
}

void DeleteProcessor::finishProcess() { processDirectory_->setHandle(nullptr); }

void DeleteProcessor::beginProcess() {
  // Runs before endProcess removes anything, so a cancel thrown here leaves the tree whole.
  if (auto delegate = this->delegate()) delegate->cancelOrPauseCheckpoint();
  if (deleteStatus_) deleteStatus_->setItemName(processDirectory_->name(), kGenericFolderIcon);
}

// Null for every subfolder keeps the walk at the top folder; removeTree goes down the tree by
// itself.
CatalogProcessor::Ref DeleteProcessor::catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>&) {
  return nullptr;
}

void DeleteProcessor::endProcess() {
  std::vector<ItemRemovalProblem> problems = removeTree();
  // Without a lifted flag a second attempt would meet the same obstacles, so it is skipped. The
  // second result replaces the first, which drops the problems that the retry solved.
  if (!problems.empty() && releaseLockedItems(problems)) problems = removeTree();
  for (const ItemRemovalProblem& problem : problems) {
    shouldProceedAfterError(problem);
    if (leftBehindHandler_) leftBehindHandler_(problem);
  }
  MutationProcessor::endProcess();
}

std::vector<ItemRemovalProblem> DeleteProcessor::removeTree() {
  const std::string path = processDirectory_->cPath();
  std::vector<ItemRemovalProblem> problems;
  // The overall answer adds nothing: the problems say it item by item.
  auto collect = [&problems](const ItemRemovalProblem& problem) {
    problems.push_back(problem);
    return true;
  };
  if (parent_) {
    (void)removeItemAt(parent_->fd(), parentOf(path), processDirectory_->cName(), collect);
  } else {
    (void)removeItemBeneath(trustedRoot_, path, collect);
  }
  return problems;
}

bool DeleteProcessor::releaseLockedItems(const std::vector<ItemRemovalProblem>& problems) {
  const std::string top = processDirectory_->cPath();
  auto insideTree = [&top](const std::string& path) {
    // The slash test keeps siblings out: with top "/x/victim", "/x/victim/a" is inside and
    // "/x/victim2" is not.
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
  };
  bool released = false;
  for (const ItemRemovalProblem& problem : problems) {
    // EPERM is what unlinking reports for immutable and append-only items; a refusal by folder
    // permissions is EACCES, which lifting flags would not cure.
    if (problem.error != EPERM) continue;
    // An entry cannot go from a locked folder either: each holder up to the tree's top.
    for (std::string path = problem.path; insideTree(path); path = parentOf(path)) {
      // For "/x/victim/sub/b.txt" this tries b.txt, sub and victim, then stops at "/x". A success
      // does not end the climb, as several levels may be locked.
      if (releaseLockFlags(path)) released = true;
    }
  }
  return released;
}

bool DeleteProcessor::shouldProceedAfterError(const ItemRemovalProblem& problem) {
  LogLine line = Logr::log(kLogDetails, problemDetailsID(), "path", PlistValue(problem.path));
  KLException failure(KLException::IO, "problem removing filesystem object");
  failure.setPOSIXErr(problem.error, problem.call).setStrPath(problem.path);
  Logr::log(kLogDetails, line, failure);
  return true;
}

LogLine DeleteProcessor::problemDetailsID() {
  if (!problemDetails_) problemDetails_ = Logr::log(kLogFailure, generalProblemLogLineForItem(nullptr), "Could not delete folder");
  return problemDetails_;
}

// Shares the heading with the item problems, and creates it if none has been logged yet.
void DeleteProcessor::logProgressException(const KLException& exception) {
  Logr::log(kLogDetails, problemDetailsID(), exception);
}

}  // namespace kavrell
