#include "platform/ConsoleUser.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace kavrell {

namespace {

std::mutex sourceMutex;
ConsoleUser::StateSource stateSource;

ConsoleUser::StateSource currentSource() {
  std::lock_guard lock(sourceMutex);
  return stateSource ? stateSource : ConsoleUser::StateSource(ConsoleUser::loginManagerState);
}

}  // namespace

std::optional<std::string> ConsoleUser::loginManagerState(uid_t user) {
  char* state = nullptr;
  if (sd_uid_get_state(user, &state) < 0 || state == nullptr) return std::nullopt;
  std::string text(state);
  std::free(state);
  return text;
}

bool ConsoleUser::isLoggedIn(uid_t user) {
  std::optional<std::string> state = currentSource()(user);
  return state && (*state == "active" || *state == "online");
}

std::optional<uid_t> ConsoleUser::consoleUserID() {
  uid_t user = ::getuid();
  if (!isLoggedIn(user)) return std::nullopt;
  return user;
}

void ConsoleUser::setStateSource(StateSource source) {
  std::lock_guard lock(sourceMutex);
  stateSource = std::move(source);
}

}  // namespace kavrell
