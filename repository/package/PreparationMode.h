// PreparationMode: the packed 64-bit word with which every open of an archive names the
// package's own options (low seven bits) and one field per component-file controller.
// The field of a controller is handed to its prepareWithMode(); the low three bits of
// each field say whether it is read (bit 1 or 2) or created (bit 0), the controllers
// give the meaning of their higher bits. Plain value helpers; no state.
#pragma once

#include <cstdint>

namespace kavrell {

namespace PreparationMode {

// The package's own options.
inline constexpr uint64_t kRead = 0x1;
inline constexpr uint64_t kModify = 0x4;
inline constexpr uint64_t kSelfMending = 0x8;
inline constexpr uint64_t kIconCache = 0x10;
inline constexpr uint64_t kRepair = 0x20;
inline constexpr uint64_t kMustBeMended = 0x40;
inline constexpr uint64_t kPackageOptionsMask = 0x7F;

// Controller fields: shift and width.
struct Field {
  unsigned shift;
  unsigned width;
  constexpr uint64_t mask() const { return ((uint64_t(1) << width) - 1) << shift; }
  constexpr uint64_t extract(uint64_t word) const { return (word >> shift) & ((uint64_t(1) << width) - 1); }
  constexpr uint64_t place(uint64_t value) const { return (value << shift) & mask(); }
};
inline constexpr Field kDataHashField{7, 6};
inline constexpr Field kFillMapField{13, 7};
inline constexpr Field kLayerSetField{20, 4};
inline constexpr Field kPackageIndexField{24, 3};
inline constexpr Field kPackageNamesField{27, 4};
inline constexpr Field kPackageStoreField{31, 12};

constexpr uint64_t dataHashMode(uint64_t word) { return kDataHashField.extract(word); }
constexpr uint64_t fillMapMode(uint64_t word) { return kFillMapField.extract(word); }
constexpr uint64_t layerSetMode(uint64_t word) { return kLayerSetField.extract(word); }
constexpr uint64_t packageIndexMode(uint64_t word) { return kPackageIndexField.extract(word); }
constexpr uint64_t packageNamesMode(uint64_t word) { return kPackageNamesField.extract(word); }
constexpr uint64_t packageStoreMode(uint64_t word) { return kPackageStoreField.extract(word); }

// Bit 41 of the word (bit 10 of the data file's field): skip validating the data file's
// companion files.
inline constexpr uint64_t kSkipCompanionValidation = uint64_t(1) << 41;

// A controller field asks for the file to be opened (read or updated), not created.
constexpr bool fieldOpens(uint64_t field) { return (field & 0x6) != 0 && (field & 0x1) == 0; }

// Words the commands use.
inline constexpr uint64_t kCreateArchive = 0x89102080;      // every controller 1, no access
inline constexpr uint64_t kCapture = 0xE24C3800C;           // modify, self-mending
inline constexpr uint64_t kCaptureDataHashExtra = 0x3C;     // data hash field added unless deferred
inline constexpr uint64_t kCompact = 0x224C38E04;
inline constexpr uint64_t kRestore = 0x102A00011;
inline constexpr uint64_t kRepairWord = 0x1100000021;       // read, repair; data file read-only
// The nested opens of self-mending: modify, mended, data file read-write; with refill
// the free-space map is also opened with its range tree.
inline constexpr uint64_t kMendWord = 0x200000044;
inline constexpr uint64_t kMendRefillWord = 0x200018044;

// The capture word with its data hash field (the field value 0x3C placed in bits 7-12).
constexpr uint64_t captureWithDataHash(uint64_t word = kCapture) {
  return word | kDataHashField.place(kCaptureDataHashExtra);
}

}  // namespace PreparationMode

}  // namespace kavrell
