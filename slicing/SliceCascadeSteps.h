// SliceCascadeSteps: the cascade's steps done by the slice engine itself: a slice
// transfer per group towards the stack, a slice restoration per group into the archive,
// and the slice commit's clean-up and trimming. Made once per cascade run; lives on the
// command's thread.
#pragma once

#include <memory>

#include "slicing/CascadeSteps.h"
#include "slicing/SliceCommit.h"
#include "slicing/SliceRestoration.h"
#include "slicing/SliceTransfer.h"

namespace kavrell {

class SliceCascadeSteps : public CascadeSteps {
 public:
  explicit SliceCascadeSteps(const CascadeContext& context);

  void transferGroup(SliceGroup& group) override { transfer_.transferGroup(group); }
  void restoreGroup(SliceGroup& group) override { restoration_.restoreGroup(group); }
  bool needsTrimming() const override { return transfer_.needsTrimming(); }
  void scrubScribble() override { commit_.scrubScribble(); }
  void trimStack() override { commit_.trimStack(); }

 private:
  static SliceWork workOf(const CascadeContext& context);

  SliceTransfer transfer_;
  SliceRestoration restoration_;
  SliceCommit commit_;
};

}  // namespace kavrell
