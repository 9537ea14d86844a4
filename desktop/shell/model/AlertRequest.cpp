/*
 * Carries alerts from any thread to the process's one presenter on the main thread. runModal waits
 * for the answer, while beginSheet hands over a copy and answers through its handler. The
 * presenter slot is guarded by a mutex and is not left null: a logging presenter fills it by
 * default.
 */
#include "desktop/shell/model/AlertRequest.h"

#include <mutex>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Stands in while no presenter is set: logs the alert and answers its first button.
class LoggingAlertPresenter : public AlertPresenter {
 public:
  long runModal(AlertRequest& request) override {
    Logr::debugMessage("alert without a presenter: " + request.messageText);
    return request.buttons.empty() ? kAlertFirstButtonReturn : request.buttons.front().response;
  }
  void beginSheet(AlertWindow, AlertRequest request, std::function<void(long)> handler) override {
    // The handler runs before beginSheet returns, as there is no sheet to wait for.
    long response = runModal(request);
    if (handler) handler(response);
  }
  void abortModal() override {}
};

std::mutex presenterMutex;
std::shared_ptr<AlertPresenter>& presenterSlot() {
  static std::shared_ptr<AlertPresenter> presenter = std::make_shared<LoggingAlertPresenter>();
  return presenter;
}

}  // namespace

AlertRequest& AlertRequest::addButton(std::string title) {
  // Buttons with their own numbers count too: after two buttons of either kind, the next gets
  // 1002.
  return addButton(std::move(title), kAlertFirstButtonReturn + long(buttons.size()));
}

AlertRequest& AlertRequest::addButton(std::string title, long response) {
  buttons.push_back({std::move(title), response});
  return *this;
}

long AlertRequest::runModal() {
  // The shared pointer keeps this presenter alive if another is set during the run.
  auto presenter = alertPresenter();
  if (isMainThread()) return presenter->runModal(*this);
  long response = kAlertAbortResponse;
  // The reference captures hold because sync returns only after the block has run.
  DispatchQueue::main().sync([&] { response = presenter->runModal(*this); });
  return response;
}

void AlertRequest::beginSheet(AlertWindow window, std::function<void(long response)> handler) {
  auto presenter = alertPresenter();
  // The copy lets the caller's request go before the sheet ends; a suppressionChecked set on it
  // does not reach the original.
  auto run = [presenter, window, request = *this, handler = std::move(handler)]() mutable {
    presenter->beginSheet(window, std::move(request), std::move(handler));
  };
  if (isMainThread())
    run();
  else
    DispatchQueue::main().async(std::move(run));
}

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
  std::lock_guard lock(presenterMutex);
  presenterSlot() = presenter ? std::move(presenter) : std::make_shared<LoggingAlertPresenter>();
}

std::shared_ptr<AlertPresenter> alertPresenter() {
  std::lock_guard lock(presenterMutex);
  return presenterSlot();
}

}  // namespace kavrell
