/*
 * Computes correction blocks for a stripe of data blocks and rebuilds lost blocks from the rest,
 * using the jerasure library. The base class checks the layout, keeps pointers to the caller's
 * block buffers and collects which blocks are lost; two subclasses supply the arithmetic, one for
 * general Cauchy codes and one for two-code RAID-6 stripes. A caller sets all buffers, then
 * generates or verifies codes, or marks the lost blocks and calls restoreData, which uses up the
 * marks. A coder changes its own state as it works, so threads need one each.
 */
#include "repository/io/ErasureCoder.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/KLException.h"

#include <jerasure/galois.h>
#include <jerasure/reed_sol.h>

#include <jerasure.h>

namespace kavrell {

namespace {

// The library builds its field tables (and the multiply-by-two region table of the RAID-6
// encoder) lazily on first use, without a lock. Build them once, under call_once, before
// any coder exists; afterwards the tables are only read, so coders may run in parallel.
void prepareLibraryTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)galois_single_divide(1, 1, 8);
    // Two data and two code blocks of scratch space; the result is thrown away, as the call
    // matters for the tables it builds.
    alignas(64) static char blocks[4][64];
    char* data[2] = {blocks[0], blocks[1]};
    char* codes[2] = {blocks[2], blocks[3]};
    (void)reed_sol_r6_encode(2, 8, data, codes, 64);
  });
}

// The stripe layouts the library can code: w = 8, at most 2^w blocks in a stripe, and
// blocks that split into w packets of whole machine words.
void checkConfiguration(const CorrectionConfiguration& conf) {
  // The bound of 256 keeps every block number inside GF(2^8), and 2^30 keeps the block size within
  // the int the library takes. With an 8-byte long the size must be a multiple of 64: 4096 passes,
  // 100 does not.
  bool valid = conf.wordSize == 8 && conf.deviceCount >= 1 && conf.deviceCount + conf.codeCount <= 256 &&
               conf.blockSize > 0 && conf.blockSize <= (1u << 30) &&
               conf.blockSize % (uint64_t(conf.wordSize) * sizeof(long)) == 0;
  if (valid) return;
  KLException e(KLException::Bug, "invalid correction configuration");
  e.setDecimalDetail(long(conf.deviceCount), "deviceBlocks").setDecimalDetail(long(conf.codeCount), "correctionBlocks");
  e.setLength(conf.blockSize).setDecimalDetail(long(conf.wordSize), "wordSize");
  throw e;
}

void* allocateAligned(size_t bytes) {
  // std::aligned_alloc wants a size that is a multiple of the alignment: 1 becomes 4096 and 4097
  // becomes 8192. Zero would stay zero and is raised to one page.
  size_t rounded = (bytes + 4095) / 4096 * 4096;
  return std::aligned_alloc(4096, rounded == 0 ? 4096 : rounded);
}

}  // namespace

// ---- CorrectionCoder ----

CorrectionCoderClass CorrectionCoder::bestClassForConfiguration(const CorrectionConfiguration& configuration) {
  // The choice affects stored data: the two classes use different coefficients, so code blocks
  // made by one cannot be decoded by the other. A stripe has to be read with the class that wrote
  // it.
  return CorrectionUsesTwoCodeCoder(configuration) ? CorrectionCoderClass::AnvinCRS
                                                   : CorrectionCoderClass::CauchyReedSolomon;
}

CorrectionCoderRef CorrectionCoder::bestCoderForConfiguration(const CorrectionConfiguration& configuration) {
  if (bestClassForConfiguration(configuration) == CorrectionCoderClass::AnvinCRS) {
    return std::make_shared<AnvinCRSCoder>(configuration);
  }
  return std::make_shared<CauchyReedSolomonCoder>(configuration);
}

CorrectionCoder::CorrectionCoder(const CorrectionConfiguration& configuration)
    : deviceBuffers_(configuration.deviceCount, nullptr),
      codeBuffers_(configuration.codeCount, nullptr),
      conf_(configuration),
      erasureSet_(size_t(configuration.deviceCount) + configuration.codeCount, false) {
  // Runs before any subclass constructor body or member, so those may divide by the word size and
  // narrow the counts to int.
  checkConfiguration(configuration);
  prepareLibraryTables();
}

CorrectionCoder::~CorrectionCoder() = default;

void CorrectionCoder::FreeAligned::operator()(uint8_t* p) const { std::free(p); }

// The new coder shares the configuration alone; its buffers are unset and no block is marked as
// lost.
CorrectionCoderRef CorrectionCoder::copy() const {
  if (coderClass() == CorrectionCoderClass::AnvinCRS) return std::make_shared<AnvinCRSCoder>(conf_);
  return std::make_shared<CauchyReedSolomonCoder>(conf_);
}

uint8_t* CorrectionCoder::bufferForDevice(uint32_t index) const { return deviceBuffers_.at(index); }
// The pointer is kept without taking ownership, so the buffer must outlive its use here. An index
// outside the stripe throws std::out_of_range.
void CorrectionCoder::setBufferForDevice(uint8_t* buffer, uint32_t index) { deviceBuffers_.at(index) = buffer; }
uint8_t* CorrectionCoder::bufferForCode(uint32_t index) const { return codeBuffers_.at(index); }
void CorrectionCoder::setBufferForCode(uint8_t* buffer, uint32_t index) { codeBuffers_.at(index) = buffer; }

void CorrectionCoder::makeVerifyBuffers() {
  if (verifyMemory_ || conf_.codeCount == 0) return;
  size_t bytes = size_t(conf_.codeCount) * conf_.blockSize;
  verifyMemory_.reset(static_cast<uint8_t*>(allocateAligned(bytes)));
  if (!verifyMemory_) KLThrowAssert(__func__, nullptr, __FILE__, __LINE__, "%s is nil", "verifyBuffers");
  verifyBuffers_.resize(conf_.codeCount);
  // All scratch blocks share one allocation: with blocks of 4096, code 3 starts at 12288. It is
  // made on the first verification and then reused.
  for (uint32_t i = 0; i < conf_.codeCount; ++i) verifyBuffers_[i] = verifyMemory_.get() + size_t(i) * conf_.blockSize;
}

bool CorrectionCoder::verifyCodeBlocks() {
  if (conf_.codeCount == 0) return true;
  makeVerifyBuffers();
  // Generate into the scratch buffers in place of the stored ones; the swap back must
  // happen on every way out so the caller's code buffers stay in place.
  struct SwapBack {
    std::vector<uint8_t*>& a;
    std::vector<uint8_t*>& b;
    ~SwapBack() { a.swap(b); }
  };
  // Exchanges the pointer lists, not the blocks. The scratch list must be filled by now, or the
  // coder would be left generating into an empty one.
  codeBuffers_.swap(verifyBuffers_);
  {
    SwapBack guard{codeBuffers_, verifyBuffers_};
    generateCodeBlocks();
  }
  for (uint32_t i = 0; i < conf_.codeCount; ++i) {
    if (std::memcmp(codeBuffers_[i], verifyBuffers_[i], conf_.blockSize) != 0) return false;
  }
  return true;
}

void CorrectionCoder::mark(uint32_t index) {
  // Marking a block twice must count once, since the count decides whether the stripe can still be
  // rebuilt.
  if (erasureSet_.at(index)) return;
  erasureSet_[index] = true;
  ++erasureCount_;
}

void CorrectionCoder::eraseDevice(uint32_t index) {
  if (index >= conf_.deviceCount) KLThrowAssert(__func__, nullptr, __FILE__, __LINE__, "device %u out of range", index);
  mark(index);
}

void CorrectionCoder::eraseCodeBlock(uint32_t index) {
  if (index >= conf_.codeCount) KLThrowAssert(__func__, nullptr, __FILE__, __LINE__, "code block %u out of range", index);
  // Code blocks are numbered after the devices, as the library expects: with 10 devices, code
  // block 1 is number 11.
  mark(conf_.deviceCount + index);
}

std::vector<int> CorrectionCoder::newErasureList() {
  std::vector<int> list;
  list.reserve(erasureCount_ + 1);
  for (size_t i = 0; i < erasureSet_.size(); ++i) {
    if (erasureSet_[i]) list.push_back(int(i));
  }
  list.push_back(-1);
  // Taking the list clears the marks, so after a failed decode the lost blocks must be marked
  // again. Losing device 2 and number 11 gives 2, 11, -1, where -1 ends the list for the library.
  resetErasures();
  return list;
}

void CorrectionCoder::resetErasures() {
  std::fill(erasureSet_.begin(), erasureSet_.end(), false);
  erasureCount_ = 0;
}

void CorrectionCoder::checkErasureCapacity() const {
  // As many losses as there are code blocks can still be rebuilt; one more cannot. The marks are
  // left in place when this throws.
  if (erasureCount_ <= conf_.codeCount) return;
  KLException e(KLException::IO, "too much lost data");
  e.setFlag(".overerasure");
  e.setDecimalDetail(long(erasureCount_), "lost").setDecimalDetail(long(conf_.codeCount), "correctionCodes");
  throw e;
}

std::string CorrectionCoder::erasureMapText(const std::vector<int>& list) {
  std::string text = "[ ";
  bool first = true;
  for (int index : list) {
    if (index < 0) break;
    if (!first) text += ", ";
    text += std::to_string(index);
    first = false;
  }
  return text + " ]";
}

// ---- CauchyReedSolomonCoder ----

CauchyReedSolomonCoder::CauchyReedSolomonCoder(const CorrectionConfiguration& configuration)
    : CorrectionCoder(configuration), psize_(uint32_t(configuration.blockSize / configuration.wordSize)) {
  int k = int(deviceCount());
  int m = int(codeCount());
  int w = int(wordSize());
  // Element (i, j) is 1 / (i XOR (m + j)) in GF(2^w): the original Cauchy matrix.
  std::vector<int> matrix(size_t(k) * size_t(m));
  for (int i = 0; i < m; ++i) {
    // i is below m and m + j is not, so the XOR is never 0 and the division is defined. With m =
    // 2, row 1 and column 0 give 1 / (1 XOR 2) = 1 / 3.
    for (int j = 0; j < k; ++j) matrix[size_t(i) * k + j] = galois_single_divide(1, i ^ (m + j), w);
  }
  if (m > 0) bitmatrix_ = jerasure_matrix_to_bitmatrix(k, m, w, matrix.data());
  if (m > 0 && bitmatrix_ == nullptr) KLThrowAssert(__func__, nullptr, __FILE__, __LINE__, "%s is nil", "bitmatrix");
  // XOR is associative and commutative, so the schedule's reordered sums give exactly the
  // bytes of the row-by-row bit-matrix product.
  if (m > 0) schedule_ = jerasure_smart_bitmatrix_to_schedule(k, m, w, bitmatrix_);
  if (m > 0 && schedule_ == nullptr) {
    // The destructor does not run when a constructor throws, so the bit matrix has to be freed
    // here.
    std::free(bitmatrix_);
    KLThrowAssert(__func__, nullptr, __FILE__, __LINE__, "%s is nil", "schedule");
  }
}

CauchyReedSolomonCoder::~CauchyReedSolomonCoder() {
  if (schedule_) jerasure_free_schedule(schedule_);
  std::free(bitmatrix_);
}

void CauchyReedSolomonCoder::generateCodeBlocks() {
  if (codeCount() == 0) return;
  jerasure_schedule_encode(int(deviceCount()), int(codeCount()), int(wordSize()), schedule_, dataPointers(),
                           codePointers(), int(blockSize()), int(psize_));
}

void CauchyReedSolomonCoder::restoreData() {
  checkErasureCapacity();
  // Returns before the library is called when nothing is marked. Otherwise the marked blocks are
  // rebuilt in place, so their buffers must be set as well.
  if (erasureCount() == 0) return;
  std::vector<int> list = newErasureList();
  // The 0 tells the decoder that the first code row is not all ones, so it must not restore a lost
  // device by plain XOR. The RAID-6 matrix does have such a row and passes 1.
  int result = jerasure_bitmatrix_decode(int(deviceCount()), int(codeCount()), int(wordSize()), bitmatrix_, 0,
                                         list.data(), dataPointers(), codePointers(), int(blockSize()), int(psize_));
  if (result >= 0) return;
  KLException e(KLException::IO, "Cauchy-Reed-Solomon decode failed");
  e.setDecimalDetail(long(deviceCount()), "deviceBlocks").setDecimalDetail(long(codeCount()), "correctionBlocks");
  e.setLength(blockSize()).setDetail(PlistValue(erasureMapText(list)), "erasureMap");
  throw e;
}

// ---- AnvinCRSCoder ----

AnvinCRSCoder::AnvinCRSCoder(const CorrectionConfiguration& configuration) : CorrectionCoder(configuration) {
  int w = int(wordSize());
  // This matrix serves decoding; encoding uses the library's own RAID-6 routine, which yields the
  // same two codes without it.
  if (codeCount() == 2 && (w == 8 || w == 16 || w == 32)) matrix_ = reed_sol_r6_coding_matrix(int(deviceCount()), w);
  if (matrix_ == nullptr) KLThrowAssert(__func__, nullptr, __FILE__, __LINE__, "%s is nil", "matrix");
}

AnvinCRSCoder::~AnvinCRSCoder() { std::free(matrix_); }

void AnvinCRSCoder::generateCodeBlocks() {
  reed_sol_r6_encode(int(deviceCount()), int(wordSize()), dataPointers(), codePointers(), int(blockSize()));
}

void AnvinCRSCoder::restoreData() {
  checkErasureCapacity();
  if (erasureCount() == 0) return;
  std::vector<int> list = newErasureList();
  // Any one or two lost blocks of the stripe can be rebuilt here, data or code; more were already
  // refused by the capacity check.
  int result = jerasure_matrix_decode(int(deviceCount()), int(codeCount()), int(wordSize()), matrix_, 1, list.data(),
                                      dataPointers(), codePointers(), int(blockSize()));
  if (result >= 0) return;
  KLException e(KLException::IO, "Anvin optimized Cauchy-Reed-Solomon decode failed");
  e.setDecimalDetail(long(deviceCount()), "deviceBlocks").setDecimalDetail(long(codeCount()), "correctionBlocks");
  e.setDetail(PlistValue(erasureMapText(list)), "erasureMap");
  throw e;
}

}  // namespace kavrell
