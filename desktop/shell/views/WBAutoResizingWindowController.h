// WBAutoResizingWindowController: grows its window to show all of the content of the
// window's scroll area (the first one in the content), following the decisions of
// AutoResizingWindowModel: the window's bottom moves down (the top stays) while the size
// is sticky, never shrinks by itself, stops following once it fills the screen's
// available area or the user sizes it smaller than the content, and follows again once
// the user sizes it so the content fits exactly. Resizes the controller did not make
// count as the user's.
//
// Ownership: a child of the window; it observes the window and the scroll area's
// content widget and owns neither. Threads: GUI thread; the checks run on the main
// queue after the change that caused them.
#pragma once

#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QSize>
#include <optional>

#include "desktop/shell/model/AutoResizingWindowModel.h"

namespace kavrell {

class WBAutoResizingWindowController : public QObject {
  Q_OBJECT

 public:
  // The window's size starts sticky.
  explicit WBAutoResizingWindowController(QWidget* window);

  // Call once the window's content is built (subclasses that add to it call the base):
  // starts observing the content and checks it once on the main queue.
  virtual void windowDidLoad();

  QWidget* window() const { return window_; }
  QScrollArea* contentScrollView() const { return scrollView_; }
  bool windowSizeSticky() const { return model_.windowSizeSticky(); }

  void documentSizeChangedNotification();
  void windowDidEndLiveResizeNotification();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void later(void (WBAutoResizingWindowController::*step)());
  double documentHeight() const;
  double visibleHeight() const;

  QPointer<QWidget> window_;
  QPointer<QScrollArea> scrollView_;
  QPointer<QWidget> documentView_;
  // Identities of the filtered widgets, compared without touching one being destroyed.
  const QObject* filteredWindow_ = nullptr;
  const QObject* filteredDocument_ = nullptr;
  AutoResizingWindowModel model_;
  // The size of the frame the controller set last, until the window reports it.
  std::optional<QSize> expectedSize_;
};

}  // namespace kavrell
