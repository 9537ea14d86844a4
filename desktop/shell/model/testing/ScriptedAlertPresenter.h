// ScriptedAlertPresenter: answers alerts from a script instead of a person, and keeps
// every alert it was shown so a test can check texts, buttons and their order.
// Install it with setAlertPresenter; answers are taken in order, and an alert with no
// answer left takes its first button.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell::testing {

class ScriptedAlertPresenter : public AlertPresenter {
 public:
  struct Answer {
    long response = kAlertFirstButtonReturn;
    bool suppressionChecked = false;
  };

  // Answers the next alert with the button of that title.
  void answerWithButton(const std::string& title, bool suppressionChecked = false) {
    std::lock_guard lock(mutex_);
    titledAnswers_.push_back({title, suppressionChecked});
  }
  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    titledAnswers_.push_back({{}, answer.suppressionChecked, answer.response});
  }

  std::vector<AlertRequest> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<AlertWindow> sheetWindows() const {
    std::lock_guard lock(mutex_);
    return sheetWindows_;
  }
  // Scripted button titles that the alert they were meant for did not offer.
  std::vector<std::string> unmatchedTitles() const {
    std::lock_guard lock(mutex_);
    return unmatchedTitles_;
  }
  int abortCount() const {
    std::lock_guard lock(mutex_);
    return aborts_;
  }

  long runModal(AlertRequest& request) override {
    std::lock_guard lock(mutex_);
    long response = responseFor(request);
    shown_.push_back(request);
    return response;
  }
  void beginSheet(AlertWindow window, AlertRequest request, std::function<void(long)> handler) override {
    long response;
    {
      std::lock_guard lock(mutex_);
      response = responseFor(request);
      shown_.push_back(request);
      sheetWindows_.push_back(window);
    }
    if (handler) handler(response);
  }
  void abortModal() override {
    std::lock_guard lock(mutex_);
    ++aborts_;
  }

 private:
  struct TitledAnswer {
    std::string title;
    bool suppressionChecked = false;
    long response = kAlertFirstButtonReturn;
  };

  long responseFor(AlertRequest& request) {
    long first = request.buttons.empty() ? kAlertFirstButtonReturn : request.buttons.front().response;
    if (titledAnswers_.empty()) return first;
    TitledAnswer next = titledAnswers_.front();
    titledAnswers_.pop_front();
    request.suppressionChecked = next.suppressionChecked;
    if (next.title.empty()) return next.response;
    for (const auto& button : request.buttons)
      if (button.title == next.title) return button.response;
    // A scripted title the alert does not have: recorded, and the first button taken.
    unmatchedTitles_.push_back(next.title);
    return first;
  }

  mutable std::mutex mutex_;
  std::deque<TitledAnswer> titledAnswers_;
  std::vector<AlertRequest> shown_;
  std::vector<AlertWindow> sheetWindows_;
  std::vector<std::string> unmatchedTitles_;
  int aborts_ = 0;
};

}  // namespace kavrell::testing
