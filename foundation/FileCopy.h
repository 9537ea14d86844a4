// FileCopy: one file (a WBPath or a WBFileInfo) copied in the background into a
// folder under a new name, overwriting what is there. Every copy of the process runs
// on the one serial queue "filecopy". A FileCopy runs once; it is shared (shared_ptr)
// and the running copy holds it. The answers that depend on the copy (copiedFile,
// successful, result) wait for it; before start() they answer at once.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "foundation/WBFileInfo.h"
#include "foundation/WBPath.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

class FileCopy : public std::enable_shared_from_this<FileCopy> {
 public:
  using Source = std::variant<WBPathRef, std::shared_ptr<WBFileInfo>>;

  // initWithFile:copyingTo:withName: — target folder or none (the source's folder),
  // new name or none (the source's name).
  static std::shared_ptr<FileCopy> make(Source source, std::optional<std::string> targetDirectory,
                                        std::optional<std::string> targetName);

  void start();
  void blockUntilFinished();
  bool finished() const;
  const Source& sourceFile() const { return sourceFile_; }
  // The copy's path; null when the copy failed.
  WBPathRef copiedFile();
  bool successful();
  // The exception that ended the copy; null when it succeeded.
  std::exception_ptr result();

  struct Private {};
  FileCopy(Private, Source source, std::optional<std::string> targetDirectory, std::optional<std::string> targetName);

 private:
  void performCopy();
  std::shared_ptr<ConditionLock> finishedLock() const;

  mutable std::mutex mutex_;
  std::shared_ptr<ConditionLock> finishedLock_;
  const Source sourceFile_;
  WBPathRef copiedFile_;
  const std::optional<std::string> targetDirectory_;
  const std::optional<std::string> targetName_;
  std::exception_ptr result_;
};

}  // namespace kavrell
