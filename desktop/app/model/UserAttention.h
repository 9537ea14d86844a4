// UserAttention: the client's requests for the user's attention (the task bar entry
// flashes). A progress sheet that is about to appear asks for the next request to be
// skipped, so opening it does not also flash the entry; the skipped request answers a
// number that no real request has, and cancelling that number does nothing. The system
// side is injected (the views pass QApplication::alert). Main thread only.
#pragma once

#include <cstdint>
#include <functional>

namespace kavrell {

class UserAttention {
 public:
  enum class Kind { Critical, Informational };
  // The number a skipped request answers.
  static constexpr int64_t kSkippedRequest = 0x3FFFFFFFFFFFFFFF;

  using SystemRequest = std::function<int64_t(Kind)>;
  using SystemCancel = std::function<void(int64_t request)>;

  UserAttention(SystemRequest request, SystemCancel cancel);

  void setIgnoreNextUserAttentionRequest(bool ignore) { ignoreNext_ = ignore; }
  int64_t requestUserAttention(Kind kind);
  void cancelUserAttentionRequest(int64_t request);

 private:
  SystemRequest request_;
  SystemCancel cancel_;
  bool ignoreNext_ = false;
};

}  // namespace kavrell
