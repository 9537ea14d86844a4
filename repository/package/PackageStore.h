// PackageStore: the component-file controller of the data file "repository.data". It
// opens the file as plain or error-correcting content configured by the archive's
// settings, puts a PackageSource (and, when writing, a PackageSink over a FileSink) on
// it, installs the archive's segment coder on both and keeps two header fields beyond
// the common ones: the legacy last session number and the data flags that carry the
// self-mending state.
//
// Header content: the common fields (32 bytes), then u32 legacy last session and u16
// data flags, big-endian: 38 bytes in a 48-byte header envelope.
//
// Ownership and threads: made by make() (held by shared_ptr; it is its scribble
// controller's delegate and its content's locking delegate, both weakly held). Keeps
// the package weakly and owns its source and sink. One thread at a time, like every
// controller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBFileContent.h"
#include "platform/PlistValue.h"
#include "repository/io/CorrectionLevels.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/package/ScribbleFileController.h"

namespace kavrell {

class ByteStreamCoder;
class ChecksumedFileContent;
class ContentPackage;
class FileSink;
class NewContentPackage;

class PackageStore : public RepositoryFileController,
                     public ScribbleFileDelegate,
                     public WBFileContentLockingDelegate {
 public:
  static constexpr const char* kFileName = "repository.data";

  // Data flags.
  static constexpr uint16_t kDataFlagGarbageCollectionDue = 0x1;
  static constexpr uint16_t kDataFlagSelfMendingPoint = 0x2;
  static constexpr uint16_t kDataFlagRefillFreeSpace = 0x4;

  // Bits of the preparation field beyond the common low three.
  static constexpr uint64_t kPrepareUpdate = 0x4;
  static constexpr uint64_t kPrepareStopAtSoftLimit = 0x10;
  static constexpr uint64_t kPrepareTolerateDataFailure = 0x20;
  static constexpr uint64_t kPrepareValidateCodes = 0x40;
  static constexpr uint64_t kPrepareRewriteCorrected = 0x80;
  static constexpr uint64_t kPreparePreferenceDecidesCorrection = 0x100;
  static constexpr uint64_t kPrepareRemoveCodes = 0x200;
  static constexpr uint64_t kPrepareRegenerateCodes = 0x400;
  static constexpr uint64_t kPrepareRegenerateWithoutCreating = 0x800;

  // Header content offsets of the two extra fields.
  static constexpr uint64_t kLegacyLastSessionOffset = 32;
  static constexpr uint64_t kDataFlagsOffset = 36;

  // initInRepository: / initWithName:inRepository:.
  static std::shared_ptr<PackageStore> make(const std::shared_ptr<RepositoryPackage>& repository,
                                            const std::string& name = kFileName);
  // A data file in a folder without a package (tools and tests): the indexes are given
  // with useIndexes() before preparing for writing.
  static std::shared_ptr<PackageStore> makeInDirectory(WBPathRef directory, const std::string& name = kFileName);

  PackageStore(const std::string& name, const std::shared_ptr<RepositoryPackage>& repository);
  PackageStore(const std::string& name, WBPathRef directory);
  ~PackageStore() override;

  void prepareWithMode(uint64_t mode) override;

  const std::shared_ptr<PackageSource>& packageSource() const { return packageSource_; }
  const std::shared_ptr<PackageSink>& packageSink() const { return packageSink_; }

  std::shared_ptr<ContentPackage> package(uint32_t number);
  std::shared_ptr<ContentPackage> package(uint32_t number, uint8_t expectedType);
  uint64_t writePackage(NewContentPackage& package);
  void replacePackage(NewContentPackage& package, bool overwriting, bool assigningFreshPackageNumbers);
  void erasePackage(uint32_t number);

  uint16_t dataFlags() const { return dataFlags_; }
  bool hasFlags(uint16_t flags) const { return (dataFlags_ & flags) == flags; }
  // The first stripe's companions describe a header that never reached the file (a kill
  // inside the write of an unmarked header, see mendInterruptedWrite).
  bool firstStripeCompanionsAhead();
  void addFlags(uint16_t flags) { dataFlags_ = uint16_t(dataFlags_ | flags); }
  void removeFlags(uint16_t flags) { dataFlags_ = uint16_t(dataFlags_ & ~flags); }
  uint32_t legacyLastSession() const { return legacyLastSession_; }
  // Keeps the larger of the stored and the given value.
  void setLegacyLastSession(uint32_t session);

  void setByteStreamCoder(const std::shared_ptr<ByteStreamCoder>& coder);

  // The page-checksum and correction code files that the archive's settings call for and
  // that were missing when the data file's content was made (none without codes in the
  // settings). A regenerating writer makes them again from the data.
  const std::vector<std::string>& missingCompanionFiles() const { return missingCompanionFiles_; }

  bool isIndex() const override { return false; }
  std::function<void()> willAdvance() override;
  void willShutdownFinish(bool finishing) override;
  void close() override;
  void assembleHeader(ByteStreamWriter& writer) override;
  void disassembleHeader(ByteStreamReader& reader) override;

  // Scribble delegate: the data file's content object.
  WBFileContentRef contentForPath(const WBPathRef& path) override;
  // Locking delegate.
  std::optional<bool> useFileLockingOnVolume(const WBVolumeInfo& volume) override;

  // The indexes used without a package (tools and tests); with a package they come
  // from it.
  void useIndexes(std::shared_ptr<PackageLocations> locations, std::shared_ptr<FreeSpaceAllocator> freeSpace);

 protected:
  // The archive setting (none without a package); overridable for tools.
  virtual std::optional<PlistValue> setting(const std::string& key);
  virtual void removeSetting(const std::string& key);
  // Budget and delegates; make() calls it, and so must the makers of subclasses.
  void installDelegates();

 private:
  void makePackageSource(uint64_t field);
  void makePackageSink(uint64_t field);
  std::optional<CorrectionConfiguration> configuredCorrection();
  void deleteDetritusCompanions(const WBPathRef& path);
  void noteMissingCompanionFiles(const WBPathRef& path, const std::optional<CorrectionConfiguration>& configuration);
  // A writer that regenerates the codes while some of the files the settings call for are
  // missing: the content of the settings' level, each missing file made empty for the
  // regeneration to fill from the data (instead of a content without codes).
  bool remakesMissingCompanions(uint64_t flags, const std::optional<CorrectionConfiguration>& configuration) const;
  WBFileContentRef withMissingCompanionsMade(const WBPathRef& path, const CorrectionConfiguration& configuration);
  void configureCorrection(const WBFileContentRef& content, uint64_t flags);
  // A file opened with fewer code files than the settings ask for: refused for writing
  // (".DataBad") until the codes are rebuilt; reading goes on with a warning.
  void refuseMissingCodeFiles(const WBPathRef& path, const WBFileContentRef& content,
                              const std::optional<CorrectionConfiguration>& configuration, uint64_t flags);
  // A content whose page-checksum files (its own or its code files') are missing: a
  // writing open is refused (".DataBad", naming the file); a reading open goes on with
  // the content reduced to what is there, with a warning and a notice to the user.
  WBFileContentRef withoutMissingChecksumFiles(const WBPathRef& path, const WBFileContentRef& content,
                                               uint64_t flags);
  // Opens the data file's content, refuses a file cut short, and for a writer mends
  // what an interrupted action left and begins the update.
  void prepareContent(uint64_t mode);
  // For a writer that tolerates a cut (a repair) whose header could not be read: seals
  // the end of a data file cut inside its first page again and closes it for another
  // open. Answers whether it did.
  bool resealCutFirstPage(uint64_t mode);
  static bool checksumsReachPastData(ChecksumedFileContent& checked);
  // Raises ".DataBad" naming the file and both lengths when the file is shorter than its
  // header records.
  void refuseCutShortFile();
  // For a writer that tolerates the cut (a repair): seals the cut end again as it stands
  // (the last page's checksum and its stripe's codes made from the bytes left) before
  // anything writes the header.
  void resealCutShortFile();
  // Fits the companion files to the data file after an action that changed it in place
  // was killed, before anything is written (the first stripe's also after a kill inside
  // the write that marks such an action).
  void mendInterruptedWrite();
  // For an open that does not mend: lets the data file's content read the committed
  // records in the end page an interrupted action may have left with a stale checksum.
  void trustRecordsAtInterruptedEnd();
  std::shared_ptr<ByteStreamCoder> packageCoder();

  std::shared_ptr<PackageSource> packageSource_;
  std::shared_ptr<PackageSink> packageSink_;
  std::shared_ptr<FileSink> fileSink_;
  std::shared_ptr<PackageLocations> locations_;
  std::shared_ptr<FreeSpaceAllocator> freeSpace_;
  uint16_t dataFlags_ = 0;
  uint32_t legacyLastSession_ = 0;
  std::vector<std::string> missingCompanionFiles_;
};
using PackageStoreRef = std::shared_ptr<PackageStore>;

}  // namespace kavrell
