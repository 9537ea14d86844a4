// PromotionJournal: makes the promotion of an archive's written scribble copies one step
// that a killed process cannot leave half done.
//
// Promotion renames several files (every changed index file, its adjunct and child
// files, the settings and the sequence file). Before the first rename the list of renames
// (and of primaries to remove) is written to "promotion.journal" in the package folder:
// written under a temporary name, synced, renamed into place and the folder synced. Then
// the steps run, the folder is synced and the journal removed (the folder synced again,
// so a journal never outlives its promotion on disk). A process killed at any moment
// leaves either no journal (nothing renamed yet; the scribbles are leftovers) or a
// complete journal, which the next open finishes under the exclusive lock (a reading
// open takes it for that step) before it reads any file. Each step can run again
// without harm: a scribble that is gone has been moved already.
//
// File: u32 version 1, u32 step count, per step u8 kind (1 move scribble over primary,
// 2 remove primary), u16 length + primary file name, u16 length + scribble file name;
// then the Adler-32 of everything before it (u32). All big-endian. Names are plain names
// inside the package folder; a journal naming anything else is refused as damaged.
//
// Ownership and threads: a value object used by one thread at a time; the caller holds
// the archive's exclusive lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WBPath.h"

namespace kavrell {

struct PromotionStep {
  enum class Kind : uint8_t { MoveScribble = 1, RemovePrimary = 2 };
  Kind kind = Kind::MoveScribble;
  std::string primary;   // file name in the package folder
  std::string scribble;  // file name in the package folder
  bool operator==(const PromotionStep&) const = default;
};

class PromotionJournal {
 public:
  static constexpr const char* kFileName = "promotion.journal";
  static constexpr const char* kWritingName = "promotion_scribble.journal";
  static constexpr uint32_t kVersion = 1;

  explicit PromotionJournal(WBPathRef directory);

  // Makes the steps durable, runs them, syncs the folder and removes the journal.
  void run(const std::vector<PromotionStep>& steps);
  // Finishes a promotion that a killed process left behind; answers whether there was
  // one. A journal that cannot be read whole raises ".IndexBad" naming the file.
  bool completeInterrupted();
  // Whether a journal waits to be finished.
  bool pending() const;

  static std::vector<uint8_t> encode(const std::vector<PromotionStep>& steps);
  static std::vector<PromotionStep> decode(const std::vector<uint8_t>& bytes, const std::string& path);

 private:
  void write(const std::vector<PromotionStep>& steps);
  void apply(const std::vector<PromotionStep>& steps);
  void remove();
  void syncDirectory();

  WBPathRef directory_;
};

}  // namespace kavrell
