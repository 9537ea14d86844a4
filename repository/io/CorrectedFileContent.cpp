/*
 * Keeps a data file and its correction-code files in step. Discovery picks a configuration by the
 * code files found beside the data, and the constructor makes one checksummed content object per
 * code. Opening sets up the code buffers, opens the data file, then the code files, and notes
 * whether their lengths fit the data; checkWritable() relies on that note. Changes of length,
 * moves, swaps and deletions are applied to the data file and the code files alike, those of
 * length under the transfer lock. Closing frees the buffers last.
 */
#include "repository/io/CorrectedFileContent.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "foundation/ScopedValue.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"

namespace kavrell {

namespace {

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/", and "b" gives ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads an unsigned decimal integer at `at`; false when there is none.
bool readInteger(const std::string& text, size_t& at) {
  // Only moves `at` past the digits; the value is not returned, so a number of any size passes.
  // Without a digit `at` stays where it was.
  size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at > start;
}

bool readLiteral(const std::string& text, size_t& at, const std::string& literal) {
  // `at` may equal text.size(), where compare sees an empty rest, but a larger value would make it
  // throw. A mismatch leaves `at` unmoved.
  if (text.compare(at, literal.size(), literal) != 0) return false;
  at += literal.size();
  return true;
}

}  // namespace

// ---- Creation ----

CorrectedFileContent::CorrectedFileContent(WBPathRef path, CorrectionCoderRef coder)
    : ChecksumedFileContent(std::move(path), coder->blockSize(), coder->deviceCount()), coder_(std::move(coder)) {
  // Code files are checksummed files themselves, with the coder's block as their page and a device
  // count of 1.
  for (uint32_t i = 0; i < coder_->codeCount(); ++i) {
    codeFiles_.push_back(ChecksumedFileContent::make(WBPath::pathWithPath(codeFilePath(this->path(), i)),
                                                     coder_->blockSize(), 1));
  }
}

CorrectedFileContent::~CorrectedFileContent() {
  if (!isOpen()) {
    // An open that fails in the base class leaves the buffers allocated with no file open, so they
    // are still given back here.
    freeCodeBuffers();
    return;
  }
  try {
    closeCorrected();
  } catch (const KLException& e) {
    Logr::log(kLogDebug, nullptr, e);
  }
}

WBFileContentRef CorrectedFileContent::correctedContentForPath(
    WBPathRef path, const std::optional<CorrectionConfiguration>& configuration) {
  if (!configuration) return WBFileContent::contentOfPathObject(std::move(path));
  return std::make_shared<CorrectedFileContent>(std::move(path),
                                                CorrectionCoder::bestCoderForConfiguration(*configuration));
}

std::optional<CorrectionConfiguration> CorrectedFileContent::discoveredConfigurationForPath(
    const WBPathRef& path, const std::vector<CorrectionConfiguration>& possible,
    const std::optional<CorrectionConfiguration>& expected) {
  if (!path->exists()) return std::nullopt;
  std::string folder = folderOf(path->path());
  std::string base = PageChecksumFormat::baseName(path->name());
  // A configuration counts only when all its code files exist; one absent file rules it out.
  auto allCodeFilesExist = [&](const CorrectionConfiguration& conf) {
    for (uint32_t i = 0; i < conf.codeCount; ++i) {
      if (!WBPath::pathWithPath(WBNewCPath(folder, CorrectionCodeFileName(base, conf, i)))->exists()) return false;
    }
    return true;
  };
  // The expected configuration is tried first. After that the order of `possible` decides, as the
  // first full match wins.
  if (expected && allCodeFilesExist(*expected)) return expected;
  for (const auto& conf : possible) {
    if (allCodeFilesExist(conf)) return conf;
  }
  return std::nullopt;
}

WBFileContentRef CorrectedFileContent::discoveredFileContentForPath(
    const WBPathRef& path, const std::vector<CorrectionConfiguration>& possible,
    const std::optional<CorrectionConfiguration>& expected) {
  // When no configuration is found, the result is plain file content without correction.
  return correctedContentForPath(path, discoveredConfigurationForPath(path, possible, expected));
}

WBFileContentRef CorrectedFileContent::cloneAtPath(WBPathRef path) const {
  // The clone gets its own coder because code buffers are registered with the coder, and two open
  // files must not share them.
  auto clone = std::make_shared<CorrectedFileContent>(std::move(path), coder_->copy());
  clone->setValidateChecksums(validateChecksums());
  clone->setValidationFatal(validationFatal());
  clone->setValidateCorrectionCodes(validateCorrectionCodes_);
  clone->setRewriteCorrectedData(rewriteCorrectedData_);
  clone->setForbidCorrection(forbidCorrection_);
  clone->repairMode_ = repairMode_;
  // A second descriptor on the same file reports into the same tally.
  if (clone->path() == this->path()) clone->tally_ = tally_;
  return clone;
}

std::string CorrectedFileContent::codeFilePath(const std::string& dataPath, uint32_t index) const {
  // Code file names are built from the base name of the data file, so the same function serves the
  // present path and a move target.
  std::string base = PageChecksumFormat::baseName(WBDupBasename(dataPath));
  return WBNewCPath(folderOf(dataPath), CorrectionCodeFileName(base, coder_->conf(), index));
}

// ---- Settings ----

void CorrectedFileContent::setValidateChecksums(bool on) {
  ChecksumedFileContent::setValidateChecksums(on);
  for (const auto& file : codeFiles_) file->setValidateChecksums(on);
}

void CorrectedFileContent::setRegenerateMode(int64_t mode) {
  TransferLock lock(*this);
  // Any value other than kRepairModeRegenerate means normal mode. Dropping readOperation_ keeps a
  // read set up under the old mode from being carried into the new one.
  repairMode_ = mode == kRepairModeRegenerate ? kRepairModeRegenerate : kRepairModeNormal;
  readOperation_ = nullptr;
}

// ---- Companions ----

std::vector<WBFileContentRef> CorrectedFileContent::companionContent() const {
  std::vector<WBFileContentRef> companions = ChecksumedFileContent::companionContent();
  for (const auto& file : codeFiles_) companions.push_back(file);
  return companions;
}

uint64_t CorrectedFileContent::expectedCodeFileLength() {
  return CorrectionCodeFileLength(coder_->conf(), fileEof());
}

// Reports the first code file whose length differs, whether too short or too long; the caller
// decides whether to throw it.
std::optional<KLException> CorrectedFileContent::codeLengthProblem() {
  uint64_t expected = expectedCodeFileLength();
  for (const auto& file : codeFiles_) {
    uint64_t length = file->eof();
    if (length == expected) continue;
    KLException e(KLException::Data, "correction code file length incorrect");
    e.setStrPath(file->path()).setLongLongDetail(int64_t(length), "Length");
    e.setExpected(PlistValue(int64_t(expected))).setClass(contentClassName()).setFlag(".IndexBad");
    return e;
  }
  return std::nullopt;
}

void CorrectedFileContent::validateCompanions() {
  ChecksumedFileContent::validateCompanions();
  if (auto problem = codeLengthProblem()) throw *problem;
  for (const auto& file : codeFiles_) file->validateCompanions();
}

bool CorrectedFileContent::nameCouldBeCompanionTo(const std::string& name, const std::string& dataFileName) {
  if (ChecksumedFileContent::nameCouldBeCompanionTo(name, dataFileName)) return true;
  if (name.size() < 2 || dataFileName.size() < 2) return false;
  size_t at = 0;
  std::string base = PageChecksumFormat::baseName(dataFileName);
  // For base name "x", both "x_p0w8k4m2.4.reed_sol" and "x_p0w8k4m2.4_4k.checksum32" pass. Only
  // the form of the numbers is tested, not whether they fit a known configuration.
  if (!readLiteral(name, at, base + "_p") || !readInteger(name, at)) return false;
  for (const char* part : {"w", "k", "m", "."}) {
    if (!readLiteral(name, at, part) || !readInteger(name, at)) return false;
  }
  size_t rest = at;
  if (readLiteral(name, at, "_") && readInteger(name, at) && readLiteral(name, at, "k.checksum32")) {
    return at == name.size();
  }
  // The failed checksum match may already have moved `at`, so the code-file ending is tried from
  // the saved place.
  at = rest;
  if (!readLiteral(name, at, ".")) return false;
  std::string token = name.substr(at);
  return token == "reed_sol" || token == "anvin_reed_sol";
}

bool CorrectedFileContent::nameCouldBeCompanion(const std::string& name) const {
  return nameCouldBeCompanionTo(name, this->name());
}

bool CorrectedFileContent::nameIsCompanion(const std::string& name) const {
  if (ChecksumedFileContent::nameIsCompanion(name)) return true;
  for (const auto& file : codeFiles_) {
    // Asks the code file too, so that the companions of a companion, such as its checksum file,
    // are recognised.
    if (file->name() == name || file->nameIsCompanion(name)) return true;
  }
  return false;
}

uint64_t CorrectedFileContent::preflightGrowth() {
  uint64_t growth = 0;
  uint64_t expected = expectedCodeFileLength();
  for (const auto& file : codeFiles_) {
    uint64_t length = file->eof();
    // Only shortfalls count: 8192 expected and 4096 present adds 4096, while a file that is too
    // long adds nothing. The test also keeps the unsigned subtraction from wrapping.
    if (expected > length) growth += expected - length;
  }
  uint64_t checksumExpected = PageChecksumFormat::checksumFileLength(eof(), pageSize());
  uint64_t checksumLength = checksumFile()->eof();
  if (checksumExpected > checksumLength) growth += checksumExpected - checksumLength;
  return growth;
}

// ---- Code buffers ----

void CorrectedFileContent::FreeAligned::operator()(uint8_t* p) const { std::free(p); }

void CorrectedFileContent::allocateCodeBuffers() {
  // Buffers already present are kept, so a repeated call does not replace memory the coder points
  // to.
  if (codeMemory_ || coder_->codeCount() == 0) return;
  size_t bytes = size_t(coder_->codeCount()) * coder_->blockSize();
  // blockSize is a whole number of pages (4 KiB x 2^n), so one aligned region cuts into m aligned buffers.
  codeMemory_.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, bytes)));
  if (!codeMemory_) KLThrowAssert(__func__, "CorrectedFileContent", __FILE__, __LINE__, "%s is nil", "codeBuffers");
  codeBuffers_.resize(coder_->codeCount());
  for (uint32_t i = 0; i < coder_->codeCount(); ++i) {
    // With two codes and 8192-byte blocks, the 16384-byte region gives buffers at offsets 0 and
    // 8192.
    codeBuffers_[i] = codeMemory_.get() + size_t(i) * coder_->blockSize();
    coder_->setBufferForCode(codeBuffers_[i], i);
  }
}

void CorrectedFileContent::freeCodeBuffers() {
  // The coder lets go of its pointers before the memory behind them is freed.
  for (uint32_t i = 0; i < coder_->codeCount(); ++i) coder_->setBufferForCode(nullptr, i);
  codeBuffers_.clear();
  codeMemory_.reset();
  batchMemory_.reset();
  batchStripes_ = 0;
}

// ---- File operations ----

void CorrectedFileContent::openCodeFiles(uint64_t flags, const mode_t* access) {
  try {
    // A null access means open existing files; otherwise they are created with that mode.
    for (const auto& file : codeFiles_) {
      if (access) {
        file->createAndOpen(flags, *access);
      } else {
        file->open(flags);
      }
    }
  } catch (const KLException&) {
    // Opening fails as a whole: whatever was opened is closed again.
    try {
      closeCorrected();
    } catch (const KLException& e) {
      Logr::log(kLogDebug, nullptr, e);
    }
    throw;
  }
  // Code files of the wrong length are reported and kept from being written over until repairEOF.
  codeLengthsWrong_ = codeLengthProblem().has_value();
}

void CorrectedFileContent::open(uint64_t flags) {
  allocateCodeBuffers();
  // The data file is opened before the code files because their expected length is worked out from
  // its end.
  ChecksumedFileContent::open(flags);
  openCodeFiles(flags, nullptr);
}

void CorrectedFileContent::createAndOpen(uint64_t flags, mode_t access) {
  allocateCodeBuffers();
  ChecksumedFileContent::createAndOpen(flags, access);
  openCodeFiles(flags, &access);
}

void CorrectedFileContent::flush() {
  ChecksumedFileContent::flush();
  for (const auto& file : codeFiles_) file->flush();
}

void CorrectedFileContent::closeCorrected() {
  // Every file is closed even when one fails; the first failure goes on.
  std::optional<KLException> failure;
  try {
    closeChecksumed();
  } catch (const KLException& e) {
    failure = e;
  }
  for (const auto& file : codeFiles_) {
    // After a partly failed open some code files were never opened, and these are passed over.
    if (!file->isOpen()) continue;
    try {
      file->close();
    } catch (const KLException& e) {
      if (!failure) failure = e;
    }
  }
  freeCodeBuffers();
  codeLengthsWrong_ = false;
  if (failure) throw *failure;
}

void CorrectedFileContent::close() { closeCorrected(); }

void CorrectedFileContent::setEof(uint64_t length) {
  // The checksummed setEof re-reads the last page, whose stripe the old codes no longer
  // describe; verifying it against them would fail.
  TransferLock lock(*this);
  ScopedValue<bool> unverified(validateCorrectionCodes_, false);
  ChecksumedFileContent::setEof(length);
  // The code length comes from the new data length, so the two change together.
  for (const auto& file : codeFiles_) file->setEof(CorrectionCodeFileLength(coder_->conf(), length));
}

void CorrectedFileContent::repairEOF() {
  TransferLock lock(*this);
  ChecksumedFileContent::repairEOF();
  uint64_t expected = expectedCodeFileLength();
  for (const auto& file : codeFiles_) {
    file->flushStat();
    // Sets the length directly, whether the file is too long or too short; POSIX ftruncate fills
    // an extension with zeros. The code file's own repairEOF() follows, once its length is right.
    if (FileCalls::current().ftruncate(file->fd(), off_t(expected)) != 0) {
      throw KLException::ioErrnoWithReason("problem repairing EOF")
          .setStrPath(path())
          .setFilePosition(expected)
          .setAPI("ftruncate");
    }
    file->flushStat();
    file->repairEOF();
  }
  codeLengthsWrong_ = false;
}

void CorrectedFileContent::resealCutEnd() {
  TransferLock lock(*this);
  ScopedValue<bool> unverified(validateCorrectionCodes_, false);
  // Regenerating proves each stripe against its checksums first, which the cut page
  // fails: the end is sealed by a plain read, and regenerating starts afresh after it.
  const int64_t mode = repairMode_;
  if (mode != kRepairModeNormal) setRegenerateMode(kRepairModeNormal);
  try {
    ChecksumedFileContent::resealCutEnd();
  } catch (...) {
    // The mode goes back through setRegenerateMode() on failure as well as success, because that
    // also drops the read operation made for the plain read.
    setRegenerateMode(mode);
    throw;
  }
  setRegenerateMode(mode);
}

bool CorrectedFileContent::companionsReachDataEnd() {
  if (!ChecksumedFileContent::companionsReachDataEnd()) return false;
  uint64_t expected = expectedCodeFileLength();
  // The code files' own checksum files must be long enough too, and their length follows from the
  // code length, not the data length.
  uint64_t expectedChecksums = PageChecksumFormat::checksumFileLength(expected, coder_->blockSize());
  for (const auto& file : codeFiles_) {
    if (file->eof() < expected || file->checksumFile()->eof() < expectedChecksums) return false;
  }
  return true;
}

void CorrectedFileContent::moveTo(const std::string& target, bool overwriting) {
  TransferLock lock(*this);
  // Names come from the target, not the current path. The data file moves last, so a code file
  // that fails to move leaves it under its old name.
  for (uint32_t i = 0; i < codeFiles_.size(); ++i) codeFiles_[i]->moveTo(codeFilePath(target, i), overwriting);
  ChecksumedFileContent::moveTo(target, overwriting);
}

void CorrectedFileContent::swapWith(WBFileContent& other) {
  auto* corrected = dynamic_cast<CorrectedFileContent*>(&other);
  // Checked before anything is swapped. Equal configurations also make the index loop below valid
  // for both lists.
  if (!corrected || !corrected->coder_->conf().sameAs(coder_->conf())) {
    throw KLException(KLException::Bug, "can't swap mismatched corrected files").setStrPath(path());
  }
  for (size_t i = 0; i < codeFiles_.size(); ++i) codeFiles_[i]->swapWith(*corrected->codeFiles_[i]);
  ChecksumedFileContent::swapWith(other);
}

bool CorrectedFileContent::tryToDeleteFile() {
  // Results for the code files are not passed on; the return value is that of the base class.
  for (const auto& file : codeFiles_) file->tryToDeleteFile();
  return ChecksumedFileContent::tryToDeleteFile();
}

void CorrectedFileContent::deleteFile() {
  // The data file goes last, so an exception from a code file leaves it in place.
  for (const auto& file : codeFiles_) file->deleteFile();
  ChecksumedFileContent::deleteFile();
}

void CorrectedFileContent::checkWritable() {
  // Regenerate mode rebuilds the companions from the data: their lengths are what it mends.
  if (repairMode_ == kRepairModeRegenerate) return;
  ChecksumedFileContent::checkWritable();
  // Lengths are measured again only while the flag from opening is set. Once they fit, the flag is
  // cleared and later calls skip the measuring.
  if (!codeLengthsWrong_) return;
  if (auto problem = codeLengthProblem()) throw *problem;
  codeLengthsWrong_ = false;
}

// ---- Recovery log lines ----

LogLine CorrectedFileContent::recoveryProblemsLogLine() {
  // The key is made once and kept, even if the file moves later. The folder's hash keeps files of
  // the same name in different folders apart in the log.
  if (problemsLogLineKeyBase_.empty()) {
    char hash[32];
    std::snprintf(hash, sizeof hash, "%lx", static_cast<unsigned long>(std::hash<std::string>()(folderOf(path()))));
    problemsLogLineKeyBase_ = std::string("correction-") + hash + "-" + name();
  }
  if (LogLine existing = Logr::logLineForKey(problemsLogLineKeyBase_)) return existing;
  LogLine line = Logr::logPlaceholder(kLogWarning, nullptr, "Error correction", problemsLogLineKeyBase_);
  Logr::log(kLogDetails, line, "file", PlistValue(path()));
  return line;
}

LogLine CorrectedFileContent::recoverySubProblemLine(const std::string& title, const std::exception* exception) {
  LogLine heading = recoveryProblemsLogLine();
  // The title is part of the key, so different titles get separate lines under the one heading for
  // this file.
  return Logr::logPlaceholder(kLogPlain, heading, title, problemsLogLineKeyBase_ + title, exception);
}

}  // namespace kavrell
