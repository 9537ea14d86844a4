/*
 * Passes attention requests and cancellations to the injected functions, unless a pending skip or
 * the skip number stops them here.
 */
#include "desktop/app/model/UserAttention.h"

#include <utility>

namespace kavrell {

UserAttention::UserAttention(SystemRequest request, SystemCancel cancel)
    : request_(std::move(request)), cancel_(std::move(cancel)) {}

int64_t UserAttention::requestUserAttention(Kind kind) {
  if (ignoreNext_) {
    // Cleared on use, so one set flag skips one request.
    ignoreNext_ = false;
    return kSkippedRequest;
  }
  return request_ ? request_(kind) : 0;
}

void UserAttention::cancelUserAttentionRequest(int64_t request) {
  if (request == kSkippedRequest) return;
  if (cancel_) cancel_(request);
}

}  // namespace kavrell
