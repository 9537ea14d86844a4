// ClientLaunchSignals: SIGTERM and SIGINT as requests to quit the client (see QuitSignals).
#pragma once

#include <functional>

#include "platform/QuitSignals.h"

namespace kavrell {

class ClientLaunchSignals : public QuitSignals {
 public:
  explicit ClientLaunchSignals(std::function<void(int signal)> onQuit)
      : QuitSignals({SIGTERM, SIGINT}, std::move(onQuit)) {}
};

}  // namespace kavrell
