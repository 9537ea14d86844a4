/*
 * Gives the transfer, restoration and commit steps a SliceWork each, filled from one cascade
 * context; the post-verify setting goes to the transfer alone.
 */
#include "slicing/SliceCascadeSteps.h"

namespace kavrell {

SliceWork SliceCascadeSteps::workOf(const CascadeContext& context) {
  return SliceWork{context.repository, context.container, context.state,
                   context.stackIdentifier, context.delegate, context.status};
}

SliceCascadeSteps::SliceCascadeSteps(const CascadeContext& context)
    : transfer_(workOf(context)), restoration_(workOf(context)), commit_(workOf(context)) {
  transfer_.setPostVerify(context.postVerify);
}

}  // namespace kavrell
