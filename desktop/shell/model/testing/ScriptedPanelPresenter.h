// ScriptedPanelPresenter: answers open and save panels from a script instead of a
// person, and keeps every panel it was shown so a test can check its settings.
// Install it with setPanelPresenter; answers are taken in order, and a panel with no
// answer left is cancelled. Like a real panel it will not choose an item that the
// request's delegate or allowed types refuse; such paths are dropped and recorded.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/shell/model/PanelRequest.h"

namespace kavrell::testing {

class ScriptedPanelPresenter : public PanelPresenter {
 public:
  // Confirms the next panel with these items.
  void answerWithPaths(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(paths));
  }
  void answerCancel() {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::nullopt);
  }

  std::vector<PanelRequest> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<AlertWindow> sheetWindows() const {
    std::lock_guard lock(mutex_);
    return sheetWindows_;
  }
  std::vector<std::string> refusedPaths() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  long runModal(PanelRequest& request) override {
    std::lock_guard lock(mutex_);
    return answer(request);
  }
  void beginSheet(AlertWindow window, PanelRequest request, std::function<void(long, PanelRequest&)> done) override {
    long response;
    {
      std::lock_guard lock(mutex_);
      sheetWindows_.push_back(window);
      response = answer(request);
    }
    if (done) done(response, request);
  }

 private:
  long answer(PanelRequest& request) {
    shown_.push_back(request);
    if (answers_.empty() || !answers_.front()) {
      if (!answers_.empty()) answers_.pop_front();
      return kPanelCancelResponse;
    }
    std::vector<std::string> paths = std::move(*answers_.front());
    answers_.pop_front();
    request.paths.clear();
    for (auto& path : paths) {
      if (admits(request, path))
        request.paths.push_back(path);
      else
        refused_.push_back(path);
    }
    return request.paths.empty() ? kPanelCancelResponse : kPanelOKResponse;
  }

  static bool admits(const PanelRequest& request, const std::string& path) {
    if (request.shouldEnablePath && !request.shouldEnablePath(path)) return false;
    if (request.kind == PanelKind::Save || request.allowedFileTypes.empty()) return true;
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    std::string ext = std::filesystem::path(name).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    const auto& types = request.allowedFileTypes;
    return std::find(types.begin(), types.end(), ext) != types.end();
  }

  mutable std::mutex mutex_;
  std::deque<std::optional<std::vector<std::string>>> answers_;
  std::vector<PanelRequest> shown_;
  std::vector<AlertWindow> sheetWindows_;
  std::vector<std::string> refused_;
};

}  // namespace kavrell::testing
