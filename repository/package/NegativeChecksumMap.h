// NegativeChecksumMap: a bitmap indexed by the slot hash of a 64-bit rolling checksum.
// A clear bit proves that the data hash (table and cache) holds no entry with such a
// checksum; a set bit only says that one may exist. Bits are only ever set one by one
// (`clear` empties the whole map). The map lives in memory, or is mapped in place from
// its file, the data hash's "_negative" child; it is saved when that file's scribble
// controller closes.
//
// Ownership and threads: held by std::shared_ptr (the data hash owns it; it is the weak
// delegate of its scribble controller). No lock of its own: the data hash calls it under
// its transaction lock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/WBFileContent.h"
#include "repository/package/HashFileFormat.h"
#include "repository/package/ScribbleFileController.h"

namespace kavrell {

class NegativeChecksumMap : public ScribbleFileDelegate, public std::enable_shared_from_this<NegativeChecksumMap> {
 public:
  using Ref = std::shared_ptr<NegativeChecksumMap>;

  // Bits for a wanted size: limited by the memory budget, at least 2^29, a power of two.
  static uint64_t constrainedSize(uint64_t bits);
  // The same rule with an explicit memory budget in megabytes.
  static uint64_t constrainedSize(uint64_t bits, int64_t memoryMegabytes);

  // A map of the constrained size, loaded from the controller's file when that file is
  // at least half the size, else built in memory.
  static Ref makeWithOptimalSize(uint64_t bits, const std::shared_ptr<ScribbleFileController>& scribbler);
  // In memory, of exactly the size given (a power of two, at least 8).
  static Ref makeMemoryMap(uint64_t bits, const std::shared_ptr<ScribbleFileController>& scribbler = nullptr);
  static Ref make(uint64_t bits, const std::shared_ptr<ScribbleFileController>& scribbler, bool inMemory);

  ~NegativeChecksumMap() override;
  NegativeChecksumMap(const NegativeChecksumMap&) = delete;
  NegativeChecksumMap& operator=(const NegativeChecksumMap&) = delete;

  // Bit index of a checksum: the slot hash masked to the map (only the first 2^32 bits
  // of a larger map are ever used).
  uint64_t bitIndex(uint64_t checksum) const { return hashfile::slotHash(checksum) & hashMask_; }
  void add(uint64_t checksum) {
    uint64_t i = bitIndex(checksum);
    uint8_t bit = uint8_t(1u << (i & 7));
    uint8_t& atom = atoms_[i >> 3];
    if ((atom & bit) == 0) {
      atom |= bit;
      ++trues_;
    }
  }
  bool isMember(uint64_t checksum) const {
    uint64_t i = bitIndex(checksum);
    return (atoms_[i >> 3] >> (i & 7)) & 1;
  }
  void clear();
  // Advice before a map built in memory takes about this many members: when they would
  // touch most of its pages anyway, the map asks for huge pages, which the system
  // zeroes far more cheaply than one small page per fault. Changes no bit.
  void expectMembers(uint64_t count);
  uint64_t countTrues() const;
  // "Data" "true count in negative hash map incorrect" (.IndexBad) on a mismatch.
  void verifyFlagCount() const;
  bool equalToMap(const NegativeChecksumMap& other) const;

  // Attaches the map to a file controller (or detaches it with null); the map becomes
  // the controller's delegate and is saved when the controller closes.
  void setScribbleController(const std::shared_ptr<ScribbleFileController>& controller);
  std::shared_ptr<ScribbleFileController> scribbleController() const { return scribbleController_; }
  void scribbleWillClose(ScribbleFileController& controller) override;

  // Saving and releasing.
  void shutMapped();
  void shutMemory();
  void releaseMap();

  bool ready() const { return atoms_ != nullptr; }
  bool mapped() const { return mappedContent_ != nullptr; }
  uint64_t size() const { return size_; }
  uint32_t trues() const { return trues_; }
  bool tinyHash() const { return tinyHash_; }
  void setTinyHash(bool tiny) { tinyHash_ = tiny; }
  const uint8_t* mapAtoms() const { return atoms_; }
  uint64_t hashMask() const { return hashMask_; }

 private:
  struct Private {};

 public:
  explicit NegativeChecksumMap(Private) {}

 private:
  void buildInMemory(uint64_t bits);
  void loadFromFile(uint64_t bits);
  bool fileIsUsable(uint64_t bits) const;
  uint64_t atomBytes() const { return size_ / 8; }

  uint8_t* atoms_ = nullptr;
  struct FreeAtoms {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  // calloc'd: a large map costs no work until its pages are touched.
  std::unique_ptr<uint8_t, FreeAtoms> memoryAtoms_;
  uint64_t hashMask_ = 0;
  WBFileContentRef mappedContent_;
  bool tinyHash_ = false;
  uint32_t trues_ = 0;
  std::shared_ptr<ScribbleFileController> scribbleController_;
  uint64_t size_ = 0;
};

}  // namespace kavrell
