// ReindexCommand: the command "reindex". Rebuilds every index file of an archive (package
// index, free-space map, data hash, name indexes and layer index) from the records of its
// data file, which it only reads. The rebuilt files are written beside the old ones and
// replace them all at once when the archive commits at the end: a reindex that fails or
// is killed leaves the old index files as they were.
//
// Before the rebuild the old package index and free-space map are read once, as far as
// they read: the scan steps over the old map's holes (freed records may still sit there),
// and of two records with one number the one the old index places is kept. Only when
// neither old file tells which one is current does a second record of a number end the
// reindex ("duplicate package number"). Two folder records for one folder of a layer, or
// a volume of a layer without its root folder record, end it too.
//
// Threads: as every command; the hooks run on the command's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "commands/DiagnosticCommand.h"

namespace kavrell {

class DirectoryIdentifier;

class ReindexCommand : public DiagnosticCommand {
 public:
  static constexpr const char* kCommandName = "reindex";
  static constexpr const char* kClassName = "ReindexCommand";
  // Modify and repair access; data hash and free-space map created with their caches and
  // trees, layer index, package index and name indexes created empty (each writes its
  // new file beside the old one); the data file read-only.
  static constexpr uint64_t kPreparationMode = 0x109132CA4;
  // The reading open before the rebuild: package index and free-space map (with its
  // position tree) read-only, then each alone when both do not read. A repair open, so
  // that a sequence the lost files leave uneven is not mended into the data file.
  static constexpr uint64_t kOldIndexesMode = 0x102014061;
  static constexpr uint64_t kOldPackageIndexMode = 0x102000061;
  static constexpr uint64_t kOldFillMapMode = 0x100014061;

  struct Private {};
  explicit ReindexCommand(Private) {}
  static std::shared_ptr<ReindexCommand> make();
  static void registerInCommandTable();

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  uint64_t preparationMode() const override { return readingMode_ ? readingMode_ : kPreparationMode; }

 protected:
  void didMakeRepositoryPackage() override;
  void prepare() override;
  void collectHoles() override {}
  unsigned readAheadSegments() const override { return kRebuildReadAheadSegments; }
  bool checksReferencesDuringScan() const override { return false; }
  void scanEnvelopeJob(SourcePackageJob& job) override;
  void scanEncounteredContentPackage(ContentPackage& record) override;
  void scanEncounteredDataPackage(DataPackage& record) override;
  void scanEncounteredFilePackage(FilePackage& record) override;
  void scanEncounteredDirectoryPackage(DirectoryPackage& record) override;
  void scanEncounteredSessionPackage(SessionPackage& record) override;
  void scanEncounteredFillEnvelope() override;
  void addDataPackage(uint32_t number, uint64_t checksum, DataHash& hash) override;
  void processSessions() override;
  void finish() override;

 private:
  void readOldIndexes();
  void readOldIndexesOfOpenArchive();
  // A marked data file's bytes past its recorded end become a hole of the scan.
  void leaveUncommittedTailUnscanned();
  void sizeDataHash();
  // Whether the record in hand is an older copy of a record already indexed (true: it is
  // skipped). Raises "duplicate package number" when the old index cannot tell.
  bool isSupersededDuplicate(const ContentPackage& record);
  void enterNames(const ContentPackage& record, const std::string& name, const std::string& displayName);

  struct Folder {
    uint32_t sessionNumber = 0;
    std::shared_ptr<DirectoryIdentifier> identifier;
  };

  uint64_t readingMode_ = 0;
  std::optional<uint64_t> committedEnd_;  // set when an uncommitted tail is left out
  std::optional<std::unordered_map<uint32_t, uint64_t>> oldPositions_;  // record -> position
  std::unordered_map<uint32_t, uint64_t> dataChecksums_;  // data record -> checksum indexed
  std::multimap<uint32_t, uint64_t> supersededChecksums_;  // hash entries of replaced copies
  struct Hole {
    uint64_t length = 0;
    uint64_t flags = 0;
  };
  std::map<uint64_t, Hole> oldHoles_;  // position -> hole of the old free-space map
  std::map<uint32_t, Folder> folders_;                     // folder record -> its folder
  std::map<uint32_t, std::shared_ptr<SessionPackage>> sessions_;  // session number -> record
};

}  // namespace kavrell
