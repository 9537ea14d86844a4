// RepositoryFileController: the base of every component file of an archive package that
// carries records or indexes (the data file and the index files). It gives the file a
// header envelope at position 0 (recorded length, content position, sequence number,
// format version and three program versions; ComponentFileFormat.h), opens the file for
// reading, updating or creation through the file's ScribbleFileController, commits by
// advancing the sequence number and rewriting the header, and defines the hooks each
// subclass overrides. The package creates the controllers, prepares each with its field
// of the preparation-mode word, and finishes, commits, promotes and closes them.
//
// Header checks (validateHeader) fail with "Data" exceptions given the controller's class
// and raised through raiseOrPersist; in perilous mode they are logged and the open goes
// on. A file whose earliest change version is newer than this program is never written,
// perilous mode or not: beginUpdating, writeHeader and commit refuse it with "version of
// file too recent to change", and such a file is opened for reading only.
//
// Ownership and threads: held by shared_ptr; keeps the package and the process delegate
// weakly and owns its scribble controller and content. Used by one thread at a time (the
// command's, or the package's clean-up queue for promotions).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"
#include "repository/package/ComponentFileFormat.h"
#include "status/ProcessDelegate.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/ScribbleFileController.h"

namespace kavrell {

class ByteStreamReader;
class ByteStreamWriter;
class RepositoryFileController;
using RepositoryFileControllerRef = std::shared_ptr<RepositoryFileController>;

class RepositoryFileController : public std::enable_shared_from_this<RepositoryFileController> {
 public:
  // Called with the controller whenever its sequence is set (read from a header or
  // changed by a commit); the sequence file observes the controllers this way.
  using SequenceObserver = std::function<void(RepositoryFileController& controller, uint16_t sequence)>;

  // initWithName:inRepository: the file `name` in the package's folder.
  RepositoryFileController(const std::string& name, const std::shared_ptr<RepositoryPackage>& repository)
      : RepositoryFileController(name, repository->packageDirectoryPath(), repository) {}
  // The file `name` in `directory`, for a package given or none (tools and tests).
  RepositoryFileController(const std::string& name, WBPathRef directory,
                           const std::weak_ptr<RepositoryPackage>& repository = {});
  virtual ~RepositoryFileController();
  RepositoryFileController(const RepositoryFileController&) = delete;
  RepositoryFileController& operator=(const RepositoryFileController&) = delete;

  // ---- Preparation ----
  // Low three bits: 1 create, 2 read only, 4 read (update through a scribble or in
  // place), 6 read (an update writes a new file from scratch); others leave it closed.
  virtual void prepareWithMode(uint64_t mode);

  // ---- Shutdown and commit, in the order the package calls them ----
  // A block that, run after a self-mending point, continues on the promoted file.
  virtual std::function<void()> willAdvance();
  // Waits for a scribble copy in flight.
  virtual void willShutdownFinish(bool finishing);
  virtual void willCommit() {}
  // With writable content: next sequence, header written, dirty cleared. A file changed
  // in place syncs its content before the header that covers it is written (and synced).
  virtual void commit();
  // Whether the file is being changed in place (no scribble copy): its header then shows
  // sequence 0 until the commit writes it.
  bool changesInPlace() const;
  virtual void close();
  void promoteDeferringCleanup(const DispatchQueue* queue);
  virtual void didCommit() {}
  virtual void didShutdown() {}
  void abandon();
  void adHocFinalize();
  void sanitize();
  void defragScribble();

  // ---- State ----
  bool open() const { return content_ && content_->isOpen(); }
  // beginUpdating has run since the last close: the open content is the one being changed.
  bool updating() const { return updating_; }
  bool writable() const { return !scribbleController_->readOnly(); }
  virtual bool isEmpty() { return positionOfContent_ >= recordedFileLength_; }
  virtual bool isIndex() const { return true; }
  virtual bool needsCommit() { return (content_ && content_->isWritable()) || dirty_; }

  // ---- Reading and updating ----
  void beginReading();
  virtual void willBeginReadingContent();
  virtual void beginUpdating();
  virtual void willBeginUpdatingContent() {}

  // ---- Header ----
  void initHeader();
  void readHeader();
  // Subclasses call the base first, then read or write their own fields.
  virtual void disassembleHeader(ByteStreamReader& reader);
  void writeHeader();
  // Writes the header recording a length other than the file's present one (a file
  // about to be cut short records its new end first, so that a kill before the cut
  // leaves a file longer than recorded, which self-mending cuts back).
  void writeHeaderRecordingLength(int64_t length);
  virtual void assembleHeader(ByteStreamWriter& writer);
  void validateHeader();
  // The format version a new file gets.
  virtual uint16_t controllerVersion() const { return kComponentFileMinimumFormatVersion; }
  // Raise the earliest compatible version to the argument when it is higher; never lower.
  void requireReadVersion(uint32_t version);
  void requireChangeVersion(uint32_t version);
  // The file's earliest change version is newer than this program: never written.
  bool changeRefused() const { return changeRefused_; }

  // ---- Sequence numbers ----
  std::string sequenceKey() const { return scribbleController_->primaryPath()->name(); }
  void invalidateSequence();
  void incrementSequence();
  void verifySequenceNumber(uint16_t expected);
  void addSequenceObserver(SequenceObserver observer) { sequenceObservers_.push_back(std::move(observer)); }

  // ---- Accessors ----
  std::shared_ptr<RepositoryPackage> repository() const { return repository_.lock(); }
  const ScribbleFileControllerRef& scribbleController() const { return scribbleController_; }
  const WBFileContentRef& content() const { return content_; }
  // The delegate given to this controller, else the package's.
  std::shared_ptr<ProcessDelegate> processDelegate() const {
    if (auto delegate = processDelegate_.lock()) return delegate;
    auto package = repository_.lock();
    return package ? package->processDelegate() : nullptr;
  }
  void setProcessDelegate(const std::shared_ptr<ProcessDelegate>& delegate) { processDelegate_ = delegate; }
  uint64_t preparationMode() const { return preparationMode_; }
  bool dirty() const { return dirty_; }
  void setDirty(bool on) { dirty_ = on; }
  int64_t headerLength() const { return headerLength_; }
  bool gotHeader() const { return gotHeader_; }
  int64_t positionOfContent() const { return positionOfContent_; }
  void setPositionOfContent(int64_t position) { positionOfContent_ = position; }
  int64_t recordedFileLength() const { return recordedFileLength_; }
  uint16_t sequence() const { return sequence_; }
  void setSequence(uint16_t sequence);
  uint16_t saveSequence() const { return saveSequence_; }
  uint16_t formatVersion() const { return formatVersion_; }
  void setFormatVersion(uint16_t version) { formatVersion_ = version; }
  uint32_t lastClientVersion() const { return lastClientVersion_; }
  uint32_t earliestCompatibleReadVersion() const { return earliestCompatibleReadVersion_; }
  void setEarliestCompatibleReadVersion(uint32_t version) { earliestCompatibleReadVersion_ = version; }
  uint32_t earliestCompatibleChangeVersion() const { return earliestCompatibleChangeVersion_; }
  void setEarliestCompatibleChangeVersion(uint32_t version) { earliestCompatibleChangeVersion_ = version; }

  // The class named in exception details.
  std::string className() const;

 protected:
  // A "Data" exception of this controller: its class, ".IndexBad" or ".DataBad".
  KLException dataException(const std::string& reason) const;
  // The exception refusing a change of a file too recent to change.
  KLException changeTooRecentException() const;

 private:
  void refuseChangeIfTooRecent() const;
  void openForMode(uint64_t low);
  std::vector<uint8_t> assembleFrame();

  std::weak_ptr<RepositoryPackage> repository_;
  ScribbleFileControllerRef scribbleController_;
  WBFileContentRef content_;
  int64_t headerLength_ = 0;
  bool gotHeader_ = false;
  uint16_t saveSequence_ = 0;
  bool dirty_ = false;
  uint16_t sequence_ = 0;
  uint16_t formatVersion_ = 0;
  uint32_t lastClientVersion_ = 0;
  uint32_t earliestCompatibleReadVersion_ = 0;
  uint32_t earliestCompatibleChangeVersion_ = 0;
  std::weak_ptr<ProcessDelegate> processDelegate_;
  uint64_t preparationMode_ = 0;
  int64_t positionOfContent_ = 0;
  int64_t recordedFileLength_ = 0;
  bool changeRefused_ = false;
  bool updating_ = false;  // beginUpdating has run since the last close
  // Off while the header only marks a file about to change in place: its recorded length
  // stays the last consistent end, whatever lies behind it.
  bool recordEndOfFile_ = true;
  // The least length a header write records: the end of a header written into an
  // otherwise empty file.
  uint64_t headerEnd_ = 0;
  std::vector<SequenceObserver> sequenceObservers_;
};

}  // namespace kavrell
