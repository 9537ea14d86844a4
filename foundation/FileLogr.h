// FileLogr: appends log lines to the shared log file "Kavrell.log" in the folder
// "Kavrell" of the user's log folder (<user library>/Logs/Kavrell), made on first use.
// Older copies are "Kavrell.log.1" (newest) to "Kavrell.log.9". Several programs append
// to the same file: each line goes out in one writev of the line and "\n" on a
// descriptor opened with O_APPEND, so lines never interleave.
//
// Make it with make() (or makeInFolder()); both open the file and raise IO
// "cannot open log file" when it cannot be opened. Writes run on the logger queue; the
// descriptor is guarded so that a rotation (suspend, rotateLogKeeping) may close it
// from another thread. A closed file is opened again by the next write.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RotatingLogr.h"

namespace kavrell {

class FileLogr : public RotatingLogr {
 public:
  struct Private {};
  // folder: the log folder to use instead of the user's (none: the user's).
  FileLogr(Private, std::optional<std::string> folder, bool reactsToRotations = true);
  ~FileLogr() override;

  static std::shared_ptr<FileLogr> make();
  static std::shared_ptr<FileLogr> makeInFolder(const std::string& folder);

  // Opens the current log file when it is not open; raises on failure.
  void open();
  void close() override;
  void suspend() override;
  void resume() override;
  void flush() override;
  void logCString(const char* text) override;
  void rotateLogKeeping(unsigned keep) override;
  // The existing log files (not folders), the current one first.
  std::vector<std::string> logFiles() override;

  std::string currentLogFilePath();
  std::vector<std::string> logFilePaths(size_t count);
  static std::vector<std::string> logFilePaths(size_t count, const std::string& folder);
  // The log folder, made when missing (raises IO "Cannot create support folder").
  std::string logFolder();
  bool isOpen() const;

 protected:
  // Opens the current log file when none is open; called under fileMutex_.
  virtual void openLocked();
  // The descriptor written to; -1 when closed. Subclasses that are handed a descriptor set it.
  void adoptDescriptor(int fd);
  // Text naming the destination in failure messages.
  virtual std::string destinationName();

 private:
  void closeDescriptor();

  std::optional<std::string> folder_;
  mutable std::mutex fileMutex_;
  int fileRef_ = -1;
};

}  // namespace kavrell
