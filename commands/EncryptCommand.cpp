/*
 * Encrypts or decrypts a whole archive by re-encoding its data, or recovers its encryption key
 * with a passphrase; the subcommand chooses. A transforming run checks free space and direction
 * before the archive is opened for writing, re-encodes and commits as one unit, then opens the
 * archive again to zero the space of the old data. Key recovery needs the passphrase set
 * beforehand and opens the archive once. Failures meet in execute(), which records them and throws
 * them on. Subcommand and passphrase are guarded by valuesMutex_, since they can be set from
 * outside the running command.
 */
#include "commands/EncryptCommand.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "commands/ArchiveReencoder.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryStatus.h"
#include "status/CommandStatus.h"
#include "status/CommandStatusMonitoring.h"

namespace kavrell {

namespace {

// A password text wiped when it goes.
struct KeptPassword {
  std::optional<std::string> text;
  ~KeptPassword() {
    if (text) std::fill(text->begin(), text->end(), '\0');
  }
  // Null means that there is no password, which differs from an empty one. The pointer is good
  // only as long as this object lives.
  const std::string* get() const { return text ? &*text : nullptr; }
};

// Re-encodes the open package and commits the result. The package stays marked abandoned
// until the work is complete, so a failure or cancel gives it up whole; a new key stays
// only once a commit may have made it durable (a close that failed part way may have
// written the commit, which the next open finishes).
void reencodeAndCommit(RepositoryPackage& package, ArchiveReencoder& reencoder, const std::string* password,
                       const std::function<void()>& beforeCommit) {
  package.setAbandon(true);
  // Tells the handler on which side of the commit a failure fell, and so whether the new key may
  // be dropped.
  bool promoting = false;
  try {
    reencoder.reencode(password);
    // Runs while the package is still marked abandoned, so an exception from the hook, such as a
    // cancel, discards the work like any other failure.
    if (beforeCommit) beforeCommit();
    package.setAbandon(false);
    package.finish();
    // Set before close(), not after it: a close() that throws may already have written the commit,
    // and the data would then need the new key.
    promoting = true;
    package.close();
  } catch (...) {
    package.setAbandon(true);
    // A second failure while closing is only logged, so that the first one, the real cause, is
    // what reaches the caller.
    try {
      package.close();
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, Logr::debugMessage("cannot close the archive of a failed re-encoding"), e);
    }
    if (!promoting) reencoder.discardNewKey();
    throw;
  }
}

}  // namespace

std::shared_ptr<EncryptCommand> EncryptCommand::make() { return std::make_shared<EncryptCommand>(Private{}); }

void EncryptCommand::registerInCommandTable() {
  // The table receives a factory, so each call of it makes a new command that carries no state
  // over from an earlier run.
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// ---- Protocol ----

void EncryptCommand::setSubcommand(int subcommand) {
  // The range test relies on kEncrypt being the lowest and kRecoverKey the highest subcommand
  // value. A refused value leaves the earlier subcommand in place.
  if (subcommand < kEncrypt || subcommand > kRecoverKey)
    throw KLException(KLException::Syntax, "invalid encrypt subcommand").setDecimalDetail(subcommand, "subcommand");
  std::lock_guard<std::mutex> guard(valuesMutex_);
  subcommand_ = subcommand;
}

int EncryptCommand::subcommand() const {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  return subcommand_;
}

void EncryptCommand::setPassphrase(std::optional<std::string> passphrase) {
  std::lock_guard<std::mutex> guard(valuesMutex_);
  passphrase_ = std::move(passphrase);
}

std::string EncryptCommand::encryptVerb() const {
  switch (subcommand()) {
    case kEncrypt:
      return "Encrypt";
    case kDecrypt:
      return "Decrypt";
    default:
      return "Recover Encryption Key";
  }
}

std::string EncryptCommand::functionalDescriptionBrief(bool brief) const {
  (void)brief;
  const std::string name = repositoryDisplayName();
  if (name.empty()) return encryptVerb();
  // For an archive named A this reads "Encrypt A" or "Recover Encryption Key from A".
  return encryptVerb() + (transformingData() ? " " : " from ") + name;
}

bool EncryptCommand::supportsOperation(const std::string& operation) const {
  return operation == "setSubcommand" || operation == "querySubcommandithReply" ||
         operation == "queryHumanReadableEncryptVerbReply" || operation == "setPassphrase" ||
         RepositoryCommand::supportsOperation(operation);
}

uint64_t EncryptCommand::preparationMode() const {
  return transformingData() ? ArchiveReencoder::kPreparationMode : 0;
}

// ---- Free space ----

namespace {
std::atomic<double> reservedCapacityShare{EncryptCommand::kReservedCapacityShare};
}  // namespace

// Asks whether the reserved share of the volume stays free after a copy. With 100 available, a
// capacity of 200 and a share of 0.05, data of 80 leaves 20, which is at least 10, and passes;
// data of 95 leaves 5 and fails. Working in double lets data larger than the free space give a
// negative rest instead of wrapping around.
bool EncryptCommand::hasRoomForCopy(uint64_t dataLength, uint64_t available, uint64_t capacity, double reservedShare) {
  const double left = double(available) - double(dataLength);
  return left >= reservedShare * double(capacity);
}

void EncryptCommand::setReservedCapacityShareForTesting(double share) { reservedCapacityShare = share; }

void EncryptCommand::didMakeRepositoryPackage() {
  RepositoryCommand::didMakeRepositoryPackage();
  // The second open, for zeroing, must skip both checks: the archive is by then in its new state,
  // so the direction check would refuse it, and no further copy is made.
  if (!transformingData() || zeroing_) return;
  checkFreeSpace();
  refuseWrongDirection();
}

// Before the archive is opened for writing, so that a refused run leaves every file as
// it was (the re-encoding checks again once the archive is open).
void EncryptCommand::refuseWrongDirection() {
  const bool encrypted = repository()->securityInfo()->usesEncryption();
  if (subcommand() == kEncrypt && encrypted)
    throw KLException(KLException::Security, "archive is already encrypted");
  if (subcommand() == kDecrypt && !encrypted) throw KLException(KLException::Security, "archive is not encrypted");
}

void EncryptCommand::checkFreeSpace() {
  const std::string dataFile = repository()->componentPathWithName(RepositoryPackage::kDataFileName)->path();
  struct stat info {};
  // Without a regular data file to measure, the check is skipped rather than failed; the same goes
  // for a volume that gives no figures.
  if (::stat(dataFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  struct statvfs volume {};
  if (::statvfs(dataFile.c_str(), &volume) != 0) return;
  // Both block counts are in units of f_frsize, not f_bsize. f_bavail leaves out the blocks that
  // ordinary users cannot have.
  const uint64_t capacity = uint64_t(volume.f_blocks) * volume.f_frsize;
  const uint64_t available = uint64_t(volume.f_bavail) * volume.f_frsize;
  // The full size of the data file has to fit, because the old data stays in place until the new
  // data is committed.
  if (hasRoomForCopy(uint64_t(info.st_size), available, capacity, reservedCapacityShare)) return;
  auto line = Logr::log(kLogWarning, "Insufficient free space to duplicate archive");
  Logr::log(kLogPlain, line, encryptVerb() + " requires enough free space to copy the archive data, plus a little more");
  // The path stands in for the volume's name when no volume information is found.
  std::string volumeName = dataFile;
  if (auto volumeInfo = WBVolumeInfo::volumeInfoForPath(dataFile)) volumeName = volumeInfo->displayName();
  throw KLException(KLException::DiskFull, "disk full")
      .setFlag(".DiskFull")
      .setFlag(".Null")
      .setExplanation("diskfull")
      .setDetail(PlistValue(volumeName), "volume")
      .setDetail(PlistValue(capacity), "capacity")
      .setDetail(PlistValue(available), "available")
      .setSoft(true);
}

// ---- A new archive ----

void EncryptCommand::encryptNewArchive(const std::string& path, const std::string* password,
                                       const std::optional<std::string>& keyFile,
                                       const std::shared_ptr<ProcessDelegate>& delegate) {
  auto package = RepositoryPackage::makeWithRepositoryPath(path);
  package->setProcessDelegate(delegate);
  if (keyFile) {
    struct stat existing {};
    // Looks at the link itself, so even a symbolic link that leads nowhere counts as existing. The
    // test comes before the archive is prepared, so a refusal changes nothing in it.
    if (::lstat(keyFile->c_str(), &existing) == 0)
      throw KLException(KLException::Security, "key file already exists").setStrPath(*keyFile);
    package->securityInfo()->setAlternateKeyFilePath(*keyFile);
  }
  package->prepareWithMode(ArchiveReencoder::kPreparationMode);
  package->setAbandon(true);
  // No checkpoint and no status are passed, so this path offers no cancel and shows no progress of
  // its own.
  ArchiveReencoder reencoder(package, ArchiveReencoder::Direction::Encrypt, nullptr, nullptr);
  reencodeAndCommit(*package, reencoder, password, nullptr);
}

// ---- Execution ----

void EncryptCommand::execute() {
  try {
    prepare();
    if (transformingData()) {
      transformData();
      // Runs only after the commit. A failure here is still reported, but the archive has already
      // been transformed.
      zeroFreedSpace();
    } else {
      recoverKey();
    }
    if (encryptStatus_) encryptStatus_->setTaskDescription(encryptVerb() + " complete");
  } catch (const std::exception& failure) {
    recordFailure(failure);
    throw;
  }
  Process::rescindSinglePowerManagerAssertion();
}

void EncryptCommand::prepare() {
  encryptStatus_ = CommandStatus::make(statusMonitor(), "Preflight archive");
  cancelCheckpoint();
  // Key recovery opens the archive itself, after checking the passphrase, so that an empty one is
  // refused before anything is opened.
  if (!transformingData()) return;
  prepareRepository();
  // Set only once the open has succeeded, as recordFailure() writes into the archive's status on
  // the strength of it.
  archiveOpened_ = true;
  Process::assertSingleNoIdleSleepWithDescription(functionalDescriptionBrief(false));
}

// The re-encoding is given up whole on any failure or cancel (see reencodeAndCommit).
void EncryptCommand::transformData() {
  auto package = repository();
  package->setAbandon(true);
  // Asked for before the re-encoding starts; the holder wipes the text on every way out of this
  // method, exceptions included.
  KeptPassword password{securityAsksForPassword(*package->security(), PasswordRequestReason::FirstRequest)};
  const auto direction =
      subcommand() == kEncrypt ? ArchiveReencoder::Direction::Encrypt : ArchiveReencoder::Direction::Decrypt;
  ArchiveReencoder reencoder(package, direction, [this] { cancelCheckpoint(); }, encryptStatus_);
  // The hook is the last point at which a cancel counts. After it cancelling is switched off,
  // because the commit comes next.
  reencodeAndCommit(*package, reencoder, password.get(), [this] {
    cancelCheckpoint();
    setCanCancel(false);
  });
  if (direction == ArchiveReencoder::Direction::Decrypt) Logr::log(kLogPlain, "Encryption key removed");
}

// A second open: the old extents became holes at the commit and are zeroed now.
void EncryptCommand::zeroFreedSpace() {
  if (encryptStatus_) encryptStatus_->setTaskDescription("Erasing free space");
  setRepository(nullptr);
  // Has to be set before the archive is prepared again, since didMakeRepositoryPackage() reads it.
  zeroing_ = true;
  prepareRepository();
  ArchiveReencoder::zeroFreeSpace(*repository());
  repository()->finish();
  repository()->close();
}

void EncryptCommand::recoverKey() {
  std::optional<std::string> passphrase;
  {
    // Copies the passphrase so that the lock is not held through the password request and the work
    // on the archive.
    std::lock_guard<std::mutex> guard(valuesMutex_);
    passphrase = passphrase_;
  }
  if (!passphrase || passphrase->empty()) throw KLException(KLException::Syntax, "empty passphrase");
  prepareRepository();
  archiveOpened_ = true;
  auto security = repository()->security();
  KeptPassword password{securityAsksForPassword(*security, PasswordRequestReason::FirstRequest)};
  security->recoverKeyWithPassphrase(*passphrase, password.get());
  std::fill(passphrase->begin(), passphrase->end(), '\0');
  auto line = Logr::log(kLogPlain, "Encryption key recovered for archive " + security->parentDisplayName());
  Logr::log(kLogDetails, line, "file", PlistValue(security->info()->encryptKeyFilePath()));
  if (password.text) Logr::log(kLogDetails, line, "Encryption key is protected with a password");
  repository()->finish();
  repository()->close();
}

void EncryptCommand::recordFailure(const std::exception& failure) {
  // A failure leaves execute() before its own release of the sleep assertion, so it is released
  // here.
  Process::rescindSinglePowerManagerAssertion();
  stopWithException(failure);
  // Only an archive that opened gets the failure in its status: a folder that is not
  // one is left exactly as it was.
  if (archiveOpened_) recordFailureInArchiveStatus(failure);
}

}  // namespace kavrell
