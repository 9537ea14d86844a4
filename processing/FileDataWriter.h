// FileDataWriter: puts the content of one captured file (a file record and the data
// records its forks name) at a path on disk, as a restore does it:
//   - nothing ever lies half-written under the final name: new content is written to a
//     temporary file beside it (same folder) and renamed over the final name only when
//     complete, after a sync when it replaces an item that was there;
//   - an existing file of the captured length is compared first, block by block, and
//     left untouched while it matches; the first difference (or a block too large to
//     compare) switches the comparison off, the matching start is copied into the
//     temporary file and the rest written there;
//   - unallocated records (runs of zeros the captured file did not store) are left as
//     holes on a volume with sparse files and written as zeros elsewhere; the length is
//     set exactly at the end, so a trailing hole is kept too;
//   - any failure (a full volume among them: "IO" with POSIXErr ENOSPC or EDQUOT) leaves
//     the path as it was and the temporary file removed.
// Linux keeps no resource forks: a fork other than the data fork is logged and left
// out. Symbolic links and hard links are made at a temporary name and renamed over the
// final one as well, when something is there.
//
// An item is given as a Place: an entry of an open folder, reached in one step from the
// folder's descriptor, with the path that names it in what is reported. A restore by
// descriptor passes its open folder, so nothing is reached through a swapped folder and
// no long path is walked per call; a Place made from a plain path uses the path itself.
// New items are made with O_EXCL, symlink or link and renamed over the final name, so no
// call follows a final link.
//
// Ownership and threads: one writer serves one restore on one thread; the comparison
// buffer is the calling thread's own.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logr.h"

namespace kavrell {

class DataPackage;
class FilePackage;
class PackageSource;
class WBFileContent;

class FileDataWriter {
 public:
  // The comparison buffer's size: a record longer than this is never compared.
  static constexpr size_t kCompareBufferSize = 32768;
  // The longest symbolic-link target the system takes.
  static constexpr size_t kLongestLinkTarget = 4095;

  // What the writer asks and reports while it works; every member may be left empty.
  struct Observer {
    // Before each data record: the command's cancel and pause point.
    std::function<void()> checkpoint;
    // A data record's bytes are in place (written or found equal).
    std::function<void(uint64_t length)> recordDone;
    // The item's problem line, for what is logged about it.
    std::function<LogLine()> problemLine;
    // Whether the destination volume keeps holes; asked once per file, when the first
    // unallocated record comes. Empty: the volume of the destination's folder decides.
    std::function<bool()> sparseVolume;
  };

  // Where an item lies: the entry `name` of the open folder `folder`, and the path that
  // names it. With `folder` AT_FDCWD, `name` is a path (the item's own, as a rule).
  struct Place {
    int folder = AT_FDCWD;
    std::string name;
    std::string path;
    static Place ofPath(const std::string& path) { return {AT_FDCWD, path, path}; }
  };

  FileDataWriter(std::shared_ptr<PackageSource> source, Observer observer);

  // Writes the record's content at `place`. With `inPlace` the regular file at `path` is
  // the one to update (compared first, replaced by the new content when it differs);
  // otherwise whatever is at `path` (nothing, or an item being replaced) is replaced
  // once the new file is complete. `displayPath` names the folder in a "Data" failure.
  // Answers whether the item at `path` changed. A fork shorter than its record's length
  // is logged when the record is marked damaged, else raised ("Data", nothing changed).
  bool writeFile(const Place& place, const FilePackage& record, bool inPlace, const std::string& displayPath);
  bool writeFile(const std::string& path, const FilePackage& record, bool inPlace, const std::string& displayPath) {
    return writeFile(Place::ofPath(path), record, inPlace, displayPath);
  }

  // Creates the symbolic link the record holds at `path` (replacing what is there) and
  // answers the target's length. The target is the first data record of the first fork;
  // an empty one, one over kLongestLinkTarget bytes or one holding a zero byte raises
  // "IO" "could not create symbolic link".
  uint64_t writeLink(const Place& place, const FilePackage& record);
  uint64_t writeLink(const std::string& path, const FilePackage& record) {
    return writeLink(Place::ofPath(path), record);
  }

  // Makes `path` another name of the file at `existing` (replacing what is at `path`);
  // answers 0 or the errno of the failed call.
  static int linkFile(const std::string& existing, const std::string& path);

  // The calling thread's comparison buffer (kCompareBufferSize bytes).
  static std::vector<uint8_t>& sharedDataBuffer();

  // A free name for a temporary item beside `path` (same folder): a hidden name made
  // from the final one, the process and a counter, never longer than a name may be.
  static std::string temporaryPathBeside(const std::string& path);
  // The same for a place: one free name, as an entry of the folder and as a path.
  static Place temporaryPlaceBeside(const Place& place);

 private:
  class ForkWrite;

  // The data record of a number; a failure carries the file's name and the number.
  std::shared_ptr<DataPackage> dataRecord(uint32_t number, const FilePackage& record);
  bool sparseVolume(const std::string& path);
  void forkLeftOut(const std::string& path, const std::string& forkName, int64_t length);

  std::shared_ptr<PackageSource> source_;
  Observer observer_;
};

}  // namespace kavrell
