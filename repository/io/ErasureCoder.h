// Erasure coders: turn the k data blocks of one stripe into m code blocks, check stored
// code blocks against the data, and rebuild up to m lost blocks (data or code) from the
// others. The arithmetic is Jerasure's over GF(2^w):
//   CauchyReedSolomonCoder  a Cauchy Reed-Solomon bit-matrix code, any m;
//   AnvinCRSCoder           the RAID-6 P and Q code, used when m = 2.
//
// Ownership and threads: a coder belongs to one error-correcting content and is used
// only inside that content's locked transfers. It never owns the block buffers the
// caller points it at (they must outlive the calls that use them); it owns only its
// verification scratch buffers and its coding matrix. Different coders may be used on
// different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "repository/io/CorrectionLevels.h"

namespace kavrell {

class CorrectionCoder;
using CorrectionCoderRef = std::shared_ptr<CorrectionCoder>;

enum class CorrectionCoderClass { CauchyReedSolomon, AnvinCRS };

class CorrectionCoder {
 public:
  // The two-code coder when m = 2, else the Cauchy coder.
  static CorrectionCoderClass bestClassForConfiguration(const CorrectionConfiguration& configuration);
  static CorrectionCoderRef bestCoderForConfiguration(const CorrectionConfiguration& configuration);

  explicit CorrectionCoder(const CorrectionConfiguration& configuration);
  virtual ~CorrectionCoder();
  CorrectionCoder(const CorrectionCoder&) = delete;
  CorrectionCoder& operator=(const CorrectionCoder&) = delete;

  // A new coder of the same class and configuration, with no buffers and no erasures.
  virtual CorrectionCoderRef copy() const;
  virtual CorrectionCoderClass coderClass() const = 0;

  const CorrectionConfiguration& conf() const { return conf_; }
  uint64_t blockSize() const { return conf_.blockSize; }
  uint32_t wordSize() const { return conf_.wordSize; }
  uint32_t deviceCount() const { return conf_.deviceCount; }
  uint32_t codeCount() const { return conf_.codeCount; }

  // The stripe's block addresses: data block j (0 to k - 1) and code block i (0 to m - 1).
  uint8_t* bufferForDevice(uint32_t index) const;
  void setBufferForDevice(uint8_t* buffer, uint32_t index);
  uint8_t* bufferForCode(uint32_t index) const;
  void setBufferForCode(uint8_t* buffer, uint32_t index);

  // Computes the m code blocks from the k data blocks into the code buffers.
  virtual void generateCodeBlocks() = 0;
  // Whether the code buffers hold exactly the code of the data buffers (true for m = 0).
  // Regenerates into scratch buffers; the stored code buffers are left as they are.
  bool verifyCodeBlocks();

  // Marks data block j (index j) or code block i (index k + i) as lost.
  void eraseDevice(uint32_t index);
  void eraseCodeBlock(uint32_t index);
  uint32_t erasureCount() const { return erasureCount_; }
  // The marked indexes ascending, followed by -1; the marks are reset.
  std::vector<int> newErasureList();
  void resetErasures();
  // Rebuilds every marked block into its buffer from the others and resets the marks.
  // More marks than m: "IO" "too much lost data" with ".overerasure"; the buffers are untouched.
  virtual void restoreData() = 0;

 protected:
  // Raises "too much lost data" when more blocks are marked than the code can rebuild.
  void checkErasureCapacity() const;
  // The erasure list as text: "[ 3, 33 ]".
  static std::string erasureMapText(const std::vector<int>& list);
  char** dataPointers() { return reinterpret_cast<char**>(deviceBuffers_.data()); }
  char** codePointers() { return reinterpret_cast<char**>(codeBuffers_.data()); }

 private:
  void mark(uint32_t index);
  void makeVerifyBuffers();

  std::vector<uint8_t*> deviceBuffers_;
  std::vector<uint8_t*> codeBuffers_;
  CorrectionConfiguration conf_;
  std::vector<bool> erasureSet_;
  uint32_t erasureCount_ = 0;
  struct FreeAligned {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeAligned> verifyMemory_;
  std::vector<uint8_t*> verifyBuffers_;
};

// Cauchy Reed-Solomon in bit-matrix form, with packets of blockSize / w bytes.
class CauchyReedSolomonCoder : public CorrectionCoder {
 public:
  explicit CauchyReedSolomonCoder(const CorrectionConfiguration& configuration);
  ~CauchyReedSolomonCoder() override;
  CorrectionCoderClass coderClass() const override { return CorrectionCoderClass::CauchyReedSolomon; }
  void generateCodeBlocks() override;
  void restoreData() override;
  uint32_t packetSize() const { return psize_; }

 private:
  int* bitmatrix_ = nullptr;
  uint32_t psize_ = 0;
};

// The RAID-6 code for m = 2: P is the XOR of the data, Q the sum of 2^j times block j.
class AnvinCRSCoder : public CorrectionCoder {
 public:
  explicit AnvinCRSCoder(const CorrectionConfiguration& configuration);
  ~AnvinCRSCoder() override;
  CorrectionCoderClass coderClass() const override { return CorrectionCoderClass::AnvinCRS; }
  void generateCodeBlocks() override;
  void restoreData() override;

 private:
  int* matrix_ = nullptr;
};

}  // namespace kavrell
