// CorrectedFileContent: a checksummed content whose file is protected by an erasure code
// kept in companion code files. The file is cut into stripes of k blocks (the content's
// buffer is one stripe: pageSize = blockSize, pageCount = k); for every stripe the coder
// computes m code blocks, and code block i of stripe s lies at s x blockSize in code file
// i. Every block, data or code, has its own page checksum, so a damaged block is found by
// its checksum or its read error and rebuilt from any k of the stripe's k + m blocks.
//
// Reads never hand out damaged bytes as good: a block that fails its checksum or cannot
// be read is rebuilt from the stripe; when the damage exceeds the code, the read raises
// "Data" (".DataBad") naming the range. The repairing re-read (rereadAtPosition) rebuilds
// what it can, optionally writes the repairs back, and reports what it could not repair in
// the returned range map instead of raising. Regenerate mode rebuilds codes and checksums
// from the data only over blocks whose checksums hold (or that were repaired first).
//
// Companion files of the wrong length are reported ("correction code file length
// incorrect", ".IndexBad") and no write reaches any file until repairEOF() rebuilds
// them on purpose, or regenerate mode rebuilds them from the data. After a write killed
// between its companion writes and its data write, mendInterruptedWrite() fits them to
// the data again.
//
// Ownership and threads: held by std::shared_ptr. The coder, its code buffers and the
// code files belong to this content and are used only inside its transfers and file
// operations, under the transfer lock of WBPagedFileContent. The destructor closes the
// files (logging a failure).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repository/io/ChecksumedFileContent.h"
#include "repository/io/CorrectionLevels.h"
#include "repository/io/CorrectionTally.h"
#include "repository/io/ErasureCoder.h"

namespace kavrell {

class CorrectedFileContent : public ChecksumedFileContent {
 public:
  // repairMode values.
  static constexpr int64_t kRepairModeNormal = 0;
  static constexpr int64_t kRepairModeRegenerate = 1;

  CorrectedFileContent(WBPathRef path, CorrectionCoderRef coder);
  ~CorrectedFileContent() override;

  // ---- Creation ----
  // A corrected content with the best coder for the configuration; a plain content without one. Unopened.
  static WBFileContentRef correctedContentForPath(WBPathRef path,
                                                  const std::optional<CorrectionConfiguration>& configuration);
  // None when the data file does not exist; else the expected configuration, then each of
  // the given ones in order, the first whose code files 0 to m - 1 all exist; none otherwise.
  static std::optional<CorrectionConfiguration> discoveredConfigurationForPath(
      const WBPathRef& path, const std::vector<CorrectionConfiguration>& possible,
      const std::optional<CorrectionConfiguration>& expected);
  // correctedContentForPath with the discovered configuration (nothing is opened).
  static WBFileContentRef discoveredFileContentForPath(const WBPathRef& path,
                                                       const std::vector<CorrectionConfiguration>& possible,
                                                       const std::optional<CorrectionConfiguration>& expected);
  // Same class, a copy of the coder, and the correction flags and repair mode carried over.
  WBFileContentRef cloneAtPath(WBPathRef path) const override;

  const CorrectionCoderRef& coder() const { return coder_; }
  const CorrectionConfiguration& configuration() const { return coder_->conf(); }
  const std::vector<std::shared_ptr<ChecksumedFileContent>>& correctionCodeFiles() const { return codeFiles_; }

  // ---- Settings ----
  // Here and on every code file.
  void setValidateChecksums(bool on) override;
  bool validateCorrectionCodes() const { return validateCorrectionCodes_; }
  void setValidateCorrectionCodes(bool on) { validateCorrectionCodes_ = on; }
  bool rewriteCorrectedData() const { return rewriteCorrectedData_; }
  void setRewriteCorrectedData(bool on) { rewriteCorrectedData_ = on; }
  bool forbidCorrection() const { return forbidCorrection_; }
  void setForbidCorrection(bool on) { forbidCorrection_ = on; }
  int64_t repairMode() const { return repairMode_; }
  // 0 normal, 1 regenerate; the next transfer uses the operation of the new mode.
  void setRegenerateMode(int64_t mode);

  // ---- Companions ----
  // The data checksum file, then the code files.
  std::vector<WBFileContentRef> companionContent() const override;
  void validateCompanions() override;
  bool nameCouldBeCompanion(const std::string& name) const override;
  bool nameIsCompanion(const std::string& name) const override;
  // The checksummed pattern, or "<base>_p<n>w<n>k<n>m<n>.<n>" followed by "_<n>k.checksum32",
  // ".reed_sol" or ".anvin_reed_sol", to the end of the name.
  static bool nameCouldBeCompanionTo(const std::string& name, const std::string& dataFileName);
  // Bytes by which the companions must grow to fit the current eof (code files' own
  // checksum files not counted).
  uint64_t preflightGrowth();

  // ---- File operations (the code files follow the data file) ----
  void open(uint64_t flags) override;
  void createAndOpen(uint64_t flags, mode_t access) override;
  void flush() override;
  void close() override;
  void setEof(uint64_t length) override;
  // Cuts every companion to the length the data file needs; writes are allowed again.
  void repairEOF() override;
  // Also the codes of the last stripe; the old ones are not consulted.
  void resealCutEnd() override;
  void moveTo(const std::string& target, bool overwriting) override;
  void swapWith(WBFileContent& other) override;
  bool tryToDeleteFile() override;
  void deleteFile() override;

  // ---- Operations ----
  const BufferOperation& readOperation() override;
  const BufferOperation& rereadOperation() override;
  const BufferOperation& writeOperation() override;

  // Encodes every stripe from the (stripe-aligned) position over length bytes of data and
  // writes the code blocks into the code files (a long run gathers the code blocks of many
  // stripes into one write per code file).
  void generateCorrectionCodesAtPosition(uint64_t position, const void* data, size_t length);

  // ---- What the codes mended ----
  // Shared with the copies of this content on the same file.
  const CorrectionTallyRef& correctionTally() const { return tally_; }
  // Reads every code block of every code file and checks it against its page checksum;
  // the blocks that fail or cannot be read are noted in the tally. Answers how many
  // blocks this pass found bad.
  uint64_t checkCodeBlockChecksums();

  // ---- Recovery log lines ----
  // The "Error correction" heading of this data file (one per file).
  LogLine recoveryProblemsLogLine();
  // A placeholder line with that title under the heading, carrying the exception when given.
  LogLine recoverySubProblemLine(const std::string& title, const std::exception* exception);

 protected:
  std::string contentClassName() const override { return "CorrectedFileContent"; }
  bool companionsReachDataEnd() override;
  // The stripe's code blocks pass their checksums and equal the codes of its data.
  bool bufferCompanionsFit(uint64_t position, uint8_t* buffer) override;
  void checkBufferFill(uint64_t position, const void* data, size_t count) override;
  void checkWritable() override;

 private:
  // Regenerate mode: the data file's eof when the operation was made, and the frontier
  // up to which codes and checksums have been rebuilt.
  struct RegenerateState {
    uint64_t capturedEof = 0;
    uint64_t frontier = 0;
  };

  std::string codeFilePath(const std::string& dataPath, uint32_t index) const;
  uint64_t expectedCodeFileLength();
  std::optional<KLException> codeLengthProblem();
  void allocateCodeBuffers();
  void freeCodeBuffers();
  void closeCorrected();
  void openCodeFiles(uint64_t flags, const mode_t* access);
  // One whole stripe of memory at offset o of a buffer of `length` bytes: the buffer itself
  // when the stripe fits in it, else a zero-padded copy in the scratch stripe.
  uint8_t* stripeAt(uint8_t* data, size_t length, size_t offset);
  void copyBackStripe(uint8_t* data, size_t length, size_t offset, const uint8_t* stripe);
  void pointCoderAt(uint8_t* stripe);
  // Stripes whose code blocks are gathered per code-file write (batch memory made on demand).
  size_t codeBatchStripes(size_t stripes);
  // Writes bytesPerFile bytes from codeBase[i] at codePosition into every code file i.
  void writeCodeBatch(uint8_t* const* codeBase, uint64_t codePosition, size_t bytesPerFile);

  int64_t normalRead(uint64_t position, size_t length, void* buffer, const std::string& reason);
  void verifyStripes(uint64_t position, uint8_t* data, size_t length, size_t count);
  int64_t regenerateRead(RegenerateState& state, uint64_t position, size_t length, void* buffer,
                         const std::string& reason);
  size_t checkBeforeRegenerating(uint64_t position, size_t length, uint8_t* buffer, size_t count,
                                 const std::string& reason);
  int64_t correctedWrite(uint64_t position, size_t length, const void* data, const std::string& reason);
  int64_t correctedReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap* map);
  // The repairing re-read: fills the buffer, repairs what the code can (writing the repairs
  // back with `rewrite`), records the rest in the map.
  size_t repairingReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap& map, bool rewrite);
  void checksumPass(uint64_t position, uint8_t* data, size_t length, size_t count, WBFileRangeMap& map);
  void repairStripe(uint64_t position, uint64_t stripePosition, uint8_t* stripe, size_t stripeCount,
                    uint64_t codePosition, WBFileRangeMap& map, bool rewrite);
  bool rebuiltBlockHolds(uint64_t blockPosition, const uint8_t* rebuilt, const uint8_t* asRead, bool readFailed);
  void rewriteRepairs(uint64_t position, uint64_t stripePosition, const uint8_t* stripe, uint64_t codePosition,
                      const std::vector<uint32_t>& dataBlocks, const std::vector<uint32_t>& codeBlocks,
                      const LogLine& line);
  bool acceptIntactStripe(uint64_t stripePosition, uint8_t* stripe, size_t stripeCount, uint64_t codePosition,
                          WBFileRangeMap& map, const std::vector<KLExceptionRef>& codeProblems, bool rewrite);
  // Repairs the range in the buffer, or raises "Data" (".DataBad") for what cannot be repaired.
  size_t repairOrRaise(uint64_t position, size_t length, void* buffer, bool rewrite);

  CorrectionCoderRef coder_;
  CorrectionTallyRef tally_ = std::make_shared<CorrectionTally>();
  std::vector<std::shared_ptr<ChecksumedFileContent>> codeFiles_;
  struct FreeAligned {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeAligned> codeMemory_;
  std::vector<uint8_t*> codeBuffers_;
  std::unique_ptr<uint8_t, FreeAligned> batchMemory_;
  size_t batchStripes_ = 0;
  std::vector<uint8_t> stripeScratch_;
  std::vector<uint8_t> lostScratch_;
  std::string problemsLogLineKeyBase_;
  int64_t repairMode_ = kRepairModeNormal;
  bool validateCorrectionCodes_ = false;
  bool rewriteCorrectedData_ = false;
  bool forbidCorrection_ = false;
  bool codeLengthsWrong_ = false;
  BufferOperation readOperation_;
  BufferOperation rereadOperation_;
  BufferOperation writeOperation_;
};

// Whether the content is an error-correcting content, and the content as one (null otherwise).
bool correctable(const WBFileContentRef& content);
std::shared_ptr<CorrectedFileContent> correctableContent(const WBFileContentRef& content);

}  // namespace kavrell
