// SliceCommit: finishes what a slice transfer wrote. verifyNewSlices reads new slices
// back from their scribble folders and decodes every record; commitSlices makes new
// slices the stack's own (replaced folders removed, scribble folders renamed to their
// final names, the state updated); scrubScribble removes the scribble slice folders
// left after a cascade; trimStack drops the part files of shared data no later slice
// needs any more.
//
// Every slice index rewritten here goes through a temporary name, a sync and a rename
// (the container's index writing), so a power cut leaves the old index or the new one.
// trimStack refuses ("Process" "stack has unreadable slices") while the state lists an
// unreadable slice folder: that slice may need shared data the readable ones do not show.
//
// Ownership and threads: the command's thread; the container and state of the work
// must outlive the calls.
#pragma once

#include <vector>

#include "slicing/SliceWork.h"
#include "stacks/Slice.h"

namespace kavrell {

class SliceCommit {
 public:
  static constexpr const char* kUnreadableSlices = "stack has unreadable slices";
  // The FileCalls point of a commit between the removal of the replaced slice folders
  // and the renaming of the new ones.
  static constexpr const char* kReplacedRemovedPoint = "stack.commit.removed";

  explicit SliceCommit(SliceWork work) : work_(std::move(work)) {}

  // Raises the first verification failure ("Data" "written slice info doesn't match",
  // "slice record number inconsistency", "slice record type inconsistency", or what the
  // container raises) after every slice was tried; a failing slice's scribble folder is
  // removed. A cancel ends the verification and is withdrawn, so the commit goes on.
  void verifyNewSlices(const std::vector<Slice::Ref>& newSlices);
  // Marks the new slices complete and gives them their final folders in place of the
  // replaced slices' folders.
  void commitSlices(const std::vector<Slice::Ref>& newSlices, const std::vector<Slice::Ref>& replacedSlices);
  // Never raises for a folder it cannot remove (logged under "Cleanup problems").
  void scrubScribble();
  void trimStack();

 private:
  void verifySlice(const Slice::Ref& slice);
  void writeIndex(const Slice::Ref& slice);

  SliceWork work_;
};

}  // namespace kavrell
