/*
 * Takes a panel description to the process's presenter on the main thread and turns the raw answer
 * into a final one. runModal and beginSheet both pass the answer through finish, so callers meet
 * the same path rules either way. runModal changes the request it is called on, while beginSheet
 * works on a copy and delivers the result only through its handler. The presenter slot is never
 * null: setting null puts back the logging presenter, which cancels.
 */
#include "desktop/shell/model/PanelRequest.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Stands in while no presenter is set: logs the panel and cancels it.
class LoggingPanelPresenter : public PanelPresenter {
 public:
  long runModal(PanelRequest& request) override {
    Logr::debugMessage("panel without a presenter: " + request.title);
    return kPanelCancelResponse;
  }
  void beginSheet(AlertWindow, PanelRequest request, std::function<void(long, PanelRequest&)> done) override {
    long response = runModal(request);
    if (done) done(response, request);
  }
};

std::mutex presenterMutex;
// Created on first use; callers hold presenterMutex while they read or replace it.
std::shared_ptr<PanelPresenter>& presenterSlot() {
  static std::shared_ptr<PanelPresenter> presenter = std::make_shared<LoggingPanelPresenter>();
  return presenter;
}

// Gives "txt" for /b/Home.txt and an empty string for /b/Home, the dotless form that
// allowedFileTypes uses.
std::string extensionOf(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

PanelRequest PanelRequest::openPanel() { return PanelRequest(); }

PanelRequest PanelRequest::savePanel() {
  PanelRequest panel;
  panel.kind = PanelKind::Save;
  return panel;
}

long PanelRequest::finish(long response) {
  if (response != kPanelOKResponse) {
    paths.clear();
    return kPanelCancelResponse;
  }
  // Empty entries go first, so an OK that carries only empty paths ends as Cancel at the last
  // line.
  std::erase_if(paths, [](const std::string& p) { return p.empty(); });
  for (auto& p : paths) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(p, ec);
    if (!ec) p = absolute.lexically_normal().string();
    // The slash must go before the type check: /a/x.varnia/ has no file name and so no extension,
    // and would get the type a second time. The length test keeps the root path.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    if (kind == PanelKind::Save && !allowedFileTypes.empty() &&
        std::find(allowedFileTypes.begin(), allowedFileTypes.end(), extensionOf(p)) == allowedFileTypes.end())
      p += "." + allowedFileTypes.front();
  }
  if (kind == PanelKind::Save && paths.size() > 1) paths.resize(1);
  return paths.empty() ? kPanelCancelResponse : kPanelOKResponse;
}

long PanelRequest::runModal() {
  auto presenter = panelPresenter();
  long response = kPanelCancelResponse;
  if (isMainThread())
    response = presenter->runModal(*this);
  else
    DispatchQueue::main().sync([&] { response = presenter->runModal(*this); });
  return finish(response);
}

void PanelRequest::beginSheet(AlertWindow window, std::function<void(long, const PanelRequest&)> handler) {
  auto presenter = panelPresenter();
  // The copied request lets the caller's object go away before the panel ends.
  auto run = [presenter, window, request = *this, handler = std::move(handler)]() mutable {
    presenter->beginSheet(window, std::move(request), [handler](long response, PanelRequest& panel) {
      response = panel.finish(response);
      if (handler) handler(response, panel);
    });
  };
  if (isMainThread())
    run();
  else
    DispatchQueue::main().async(std::move(run));
}

void PanelRequest::begin(std::function<void(long, const PanelRequest&)> handler) {
  beginSheet(nullptr, std::move(handler));
}

void setPanelPresenter(std::shared_ptr<PanelPresenter> presenter) {
  std::lock_guard lock(presenterMutex);
  presenterSlot() = presenter ? std::move(presenter) : std::make_shared<LoggingPanelPresenter>();
}

std::shared_ptr<PanelPresenter> panelPresenter() {
  std::lock_guard lock(presenterMutex);
  return presenterSlot();
}

}  // namespace kavrell
