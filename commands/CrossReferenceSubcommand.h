// CrossReferenceSubcommand: the dump command's cross-reference mode. It reads every
// list, file, folder and session record of an open archive, describes each in a
// RepositoryXRef with the records it refers to, describes the data records as a whole,
// lets each session record refer to the folder records of its session, takes each
// layer's references and saves the table as a ".klxref" file.
//
// A record that does not read is left out and the rest are read one by one; the file is
// still written with everything that read, and then the first failure is raised.
//
// Threads: run on the command's thread; the record handler runs on the package source's
// worker threads, and the session bookkeeping on the serial queue "sessions".
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace kavrell {

class ContentPackage;
class RepositoryPackage;
class RepositoryXRef;

class CrossReferenceSubcommand {
 public:
  explicit CrossReferenceSubcommand(RepositoryPackage& package);

  // Fills the table from the archive and saves it at the path (absolute), or, without
  // one, at defaultPath. Returns the path written.
  std::string run(const std::optional<std::string>& path);

  // The archive's path without its extension, the local time as " %b-%d %H.%M" (the
  // month's name in the process's locale) and ".klxref".
  static std::string defaultPath(const std::string& archivePath, std::time_t now);

  const std::shared_ptr<RepositoryXRef>& table() const { return table_; }

  // Describes one record and adds its references (any thread).
  void handleRecord(const std::shared_ptr<ContentPackage>& record);

 private:
  void readRecords();
  void readRecordsOneByOne(const std::vector<uint32_t>& numbers);
  void referSessionsToFolders();
  void takeLayerReferences();

  RepositoryPackage& package_;
  std::shared_ptr<RepositoryXRef> table_;
  DispatchQueue sessionsQueue_;
  // On sessionsQueue_: folder records by session number, session record by number.
  std::map<uint32_t, std::vector<uint32_t>> directoriesBySession_;
  std::map<uint32_t, uint32_t> sessionRecordBySession_;
  std::optional<std::exception_ptr> firstFailure_;
};

}  // namespace kavrell
