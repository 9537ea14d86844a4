// StackState: what is known about the slices of one stack: its complete slices and its
// incomplete (still being written) slices, each keyed by session number. A session
// number occurs at most once on each side; it may occur on both (a complete slice and
// an incomplete replacement for it). The container builds it from the slice folders;
// the archive package keeps a copy per stack as a cache in its "-state.index" file.
//
// Record ("StackState"): u8 version 2 (1 and 2 are read), nothing else. Object stream:
// [state, then for each complete slice its objects [slice, parts...], then for each
// incomplete slice its objects], ascending session numbers. Keyed archive: the complete
// slices under "slices" and the incomplete ones under "incomplet", each a dictionary of
// session number (as decimal text) to slice.
//
// A state file written by an older version of this program held opaque entries
// ("StackStateEntry"); such a file is only a cache, so it reads as no state at all.
//
// Ownership and threads: held by std::shared_ptr; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"
#include "stacks/Slice.h"

namespace kavrell {

class StackState : public WritableContent, public ReadableContent, public PlistObject {
 public:
  using Ref = std::shared_ptr<StackState>;
  using Objects = std::vector<std::shared_ptr<ReadableContent>>;

  static constexpr const char* kClassName = "StackState";
  static constexpr const char* kOlderEntryClassName = "StackStateEntry";
  static constexpr const char* kSlicesKey = "slices";
  static constexpr const char* kIncompleteSlicesKey = "incomplet";
  static constexpr uint8_t kVersion = 2;

  StackState() = default;
  explicit StackState(ByteStreamReader& reader);

  // The state of an object list read back: the first object is the state; each slice
  // starts a run of its parts that ends at the next slice. A list from an older state
  // file (its first object is an older entry) answers nullptr. Any other first object,
  // a part before the first slice, or another object raises "Data" "unexpected object
  // in stack state" (.DataBad).
  static Ref stateFromObjects(const Objects& objects);
  std::vector<std::shared_ptr<WritableContent>> asObjects() const;
  // Puts the state, slices, parts and the older entry into the object-batch class table
  // (once per process); needed before a state file is read.
  static void registerObjectClasses();

  // Files the slice under its session number, on the incomplete side when it is
  // incomplete, replacing what had that number there.
  void addSlice(const Slice::Ref& slice);
  void addSlices(const std::vector<Slice::Ref>& slices);
  // Removes each slice's session number from both sides.
  void removeSlices(const std::vector<Slice::Ref>& slices);
  // Ascending session numbers.
  std::vector<Slice::Ref> slices() const;
  std::vector<Slice::Ref> incompleteSlices() const;
  Slice::Ref sliceForSessionNumber(uint32_t number) const;
  Slice::Ref incompleteSliceForSessionNumber(uint32_t number) const;
  // The complete slices (ascending) with a greater session number for order 1, smaller
  // for -1, equal for 0; empty for any other order.
  std::vector<Slice::Ref> slicesRelativeToSessionNumber(uint32_t number, int order) const;
  int64_t physicalSize() const;

  // The container paths of slice folders that could not be read when the state was
  // built from a container. Such a slice may need shared data the readable ones do not
  // show, so nothing may be trimmed while any is listed. Not stored in the state file.
  const std::vector<std::string>& unreadableSliceFolders() const { return unreadableSliceFolders_; }
  // A folder written again in full (a commit moved a new slice in its place) is no longer
  // unreadable.
  void forgetUnreadableSliceFolder(const std::string& containerPath) {
    std::erase(unreadableSliceFolders_, containerPath);
  }
  void noteUnreadableSliceFolder(std::string containerPath) {
    unreadableSliceFolders_.push_back(std::move(containerPath));
  }

  uint64_t sizeEstimate() const override { return 1; }
  void assembleContents(ByteStreamWriter& writer) override;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static void registerForKeyedCoding();

 private:
  std::map<uint32_t, Slice::Ref> slices_;
  std::map<uint32_t, Slice::Ref> incompleteSlices_;
  std::vector<std::string> unreadableSliceFolders_;
};

}  // namespace kavrell
