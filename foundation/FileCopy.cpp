/*
 * Runs a file copy on a process-wide serial queue and lets other threads wait for its outcome.
 * start() makes the condition lock and queues performCopy(), which stores path and exception under
 * mutex_ and then moves the lock to kDone. The getters sleep on that lock before they read under
 * mutex_; without a start() there is no lock, so they return the initial nulls.
 */
#include "foundation/FileCopy.h"

#include "foundation/MessageSync.h"
#include "platform/Dispatch.h"

namespace kavrell {

namespace {
constexpr long kCopying = 0;
constexpr long kDone = 1;

DispatchQueue copyQueue() {
  // Never deleted, so a copy still running at process exit does not meet a destroyed queue.
  static DispatchQueue* queue = new DispatchQueue(DispatchQueue::serial("filecopy"));
  return *queue;
}

// Reduces both kinds of source to the path of the copy. A null source gives null without raising.
WBPathRef copySource(const FileCopy::Source& source, const std::optional<std::string>& directory,
                     const std::optional<std::string>& name) {
  if (const WBPathRef* path = std::get_if<WBPathRef>(&source)) {
    return *path ? (*path)->copyToDirectory(directory, name, true) : nullptr;
  }
  const auto& info = std::get<std::shared_ptr<WBFileInfo>>(source);
  if (!info) return nullptr;
  WBFileInfo::Ref copied = info->copyToDirectory(directory, name, true);
  return copied ? copied->pathObject() : nullptr;
}
}  // namespace

std::shared_ptr<FileCopy> FileCopy::make(Source source, std::optional<std::string> targetDirectory,
                                         std::optional<std::string> targetName) {
  return std::make_shared<FileCopy>(Private{}, std::move(source), std::move(targetDirectory),
                                    std::move(targetName));
}

FileCopy::FileCopy(Private, Source source, std::optional<std::string> targetDirectory,
                   std::optional<std::string> targetName)
    : sourceFile_(std::move(source)), targetDirectory_(std::move(targetDirectory)), targetName_(std::move(targetName)) {}

void FileCopy::start() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (finishedLock_) return;  // runs once
    finishedLock_ = std::make_shared<ConditionLock>(kCopying);
  }
  // The captured shared_ptr keeps the object alive when the caller drops its own.
  copyQueue().async([self = shared_from_this()] { self->performCopy(); });
}

void FileCopy::performCopy() {
  WBPathRef copied;
  std::exception_ptr failure;
  std::exception_ptr foreign;
  try {
    copied = copySource(sourceFile_, targetDirectory_, targetName_);
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (...) {
    foreign = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    copiedFile_ = std::move(copied);
    result_ = failure;
  }
  // Comes after both answers are stored: a waiter woken earlier could read a null that is not
  // final.
  transitionToCondition(*finishedLock(), kDone);
  if (foreign) std::rethrow_exception(foreign);  // continues on the queue
}

// Hands out the pointer so that the wait happens without mutex_, which performCopy() needs to
// store its answers.
std::shared_ptr<ConditionLock> FileCopy::finishedLock() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return finishedLock_;
}

// Must not be called on the copy queue ahead of this copy: the serial queue would wait for itself.
void FileCopy::blockUntilFinished() {
  if (auto lock = finishedLock()) sleepUntilCondition(*lock, kDone);
}

bool FileCopy::finished() const {
  auto lock = finishedLock();
  return lock && lock->condition() == kDone;
}

WBPathRef FileCopy::copiedFile() {
  blockUntilFinished();
  std::lock_guard<std::mutex> guard(mutex_);
  return copiedFile_;
}

bool FileCopy::successful() { return result() == nullptr; }

std::exception_ptr FileCopy::result() {
  blockUntilFinished();
  std::lock_guard<std::mutex> guard(mutex_);
  return result_;
}

}  // namespace kavrell
