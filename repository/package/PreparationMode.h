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

// What a controller field asks, in its low three bits; controllers give the higher bits.
inline constexpr uint64_t kFieldCreate = 0x1;
inline constexpr uint64_t kFieldReadOnly = 0x2;
inline constexpr uint64_t kFieldUpdate = 0x4;      // read; an update through a copy or in place
inline constexpr uint64_t kFieldRewrite = 0x6;     // read; an update writes a new file
inline constexpr uint64_t kFillMapRangeTree = 0x8;  // the free-space map's holes by position
inline constexpr uint64_t kFillMapSizeTree = 0x10;

// A word by its named fields: a field left out leaves that file closed.
struct Fields {
  uint64_t options = 0;
  uint64_t dataHash = 0;
  uint64_t fillMap = 0;
  uint64_t layerSet = 0;
  uint64_t packageIndex = 0;
  uint64_t packageNames = 0;
  uint64_t packageStore = 0;
};
constexpr uint64_t word(const Fields& fields) {
  return fields.options | kDataHashField.place(fields.dataHash) | kFillMapField.place(fields.fillMap) |
         kLayerSetField.place(fields.layerSet) | kPackageIndexField.place(fields.packageIndex) |
         kPackageNamesField.place(fields.packageNames) | kPackageStoreField.place(fields.packageStore);
}

// Words the commands use.
inline constexpr uint64_t kCreateArchive =  // every controller created, no access
    word({.dataHash = kFieldCreate, .fillMap = kFieldCreate, .layerSet = kFieldCreate, .packageIndex = kFieldCreate,
          .packageNames = kFieldCreate, .packageStore = kFieldCreate});
inline constexpr uint64_t kCapture = 0xE24C3800C;           // modify, self-mending
inline constexpr uint64_t kCaptureDataHashExtra = 0x3C;     // data hash field added unless deferred
inline constexpr uint64_t kCompact = 0x224C38E04;
inline constexpr uint64_t kRestore = 0x102A00011;
inline constexpr uint64_t kRepairWord = 0x1100000021;       // read, repair; data file read-only
// The nested open of self-mending, with or without refill: modify, mended, the data file
// read-write, and what the mend reads to find the committed end: the package index and
// the free-space map with its range tree (for updating, so that a refill marks its holes).
inline constexpr uint64_t kMendWord =
    word({.options = kModify | kMustBeMended, .fillMap = kFieldUpdate | kFillMapRangeTree,
          .packageIndex = kFieldReadOnly, .packageStore = kFieldUpdate});

// The capture word with its data hash field (the field value 0x3C placed in bits 7-12).
constexpr uint64_t captureWithDataHash(uint64_t word = kCapture) {
  return word | kDataHashField.place(kCaptureDataHashExtra);
}

}  // namespace PreparationMode

}  // namespace kavrell
