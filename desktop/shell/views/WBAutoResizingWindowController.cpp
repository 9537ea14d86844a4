/*
 * Turns resize events of the content widget and of the window into checks on the main queue. A
 * content resize asks the model for a new window frame and applies it, while a window resize from
 * elsewhere lets the model judge again whether to follow. The expected size connects the two paths
 * by marking the controller's own resize. windowDidLoad has to run first, since it finds the
 * widgets and installs the filters.
 */
#include "desktop/shell/views/WBAutoResizingWindowController.h"

#include <QEvent>
#include <QMainWindow>
#include <QScreen>

#include "platform/Dispatch.h"

namespace kavrell {

namespace {

QScrollArea* firstScrollArea(QWidget* window) {
  QWidget* content = window;
  // Searching from the central widget keeps scroll areas in docks or toolbars from being picked.
  if (auto* main = qobject_cast<QMainWindow*>(window); main != nullptr && main->centralWidget() != nullptr) {
    content = main->centralWidget();
  }
  // findChild looks only at descendants, so the content itself is tested first.
  if (auto* area = qobject_cast<QScrollArea*>(content)) return area;
  return content->findChild<QScrollArea*>();
}

WindowRect rectOf(const QRect& rect) { return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())}; }

}  // namespace

WBAutoResizingWindowController::WBAutoResizingWindowController(QWidget* window) : QObject(window), window_(window) {}

void WBAutoResizingWindowController::windowDidLoad() {
  scrollView_ = firstScrollArea(window_);
  documentView_ = scrollView_ != nullptr ? scrollView_->widget() : nullptr;
  if (documentView_ == nullptr) return;
  documentView_->installEventFilter(this);
  window_->installEventFilter(this);
  filteredDocument_ = documentView_.data();
  filteredWindow_ = window_.data();
  later(&WBAutoResizingWindowController::documentSizeChangedNotification);
}

void WBAutoResizingWindowController::later(void (WBAutoResizingWindowController::*step)()) {
  // The controller may be destroyed before the queued step runs; the guarded pointer then turns
  // the step into nothing.
  QPointer<WBAutoResizingWindowController> self(this);
  DispatchQueue::main().async([self, step] {
    if (self != nullptr) (self->*step)();
  });
}

double WBAutoResizingWindowController::documentHeight() const { return documentView_->height(); }

double WBAutoResizingWindowController::visibleHeight() const { return scrollView_->viewport()->height(); }

bool WBAutoResizingWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == filteredDocument_) {
      later(&WBAutoResizingWindowController::documentSizeChangedNotification);
    } else if (watched == filteredWindow_) {
      QSize size = static_cast<QWidget*>(watched)->size();
      if (expectedSize_ == size) {
        // A match is used up at once, so a later resize to the same size counts as the user's.
        expectedSize_.reset();
      } else {
        // The user's resize: judged once the content has been laid out for it.
        later(&WBAutoResizingWindowController::windowDidEndLiveResizeNotification);
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

void WBAutoResizingWindowController::windowDidEndLiveResizeNotification() {
  if (documentView_ == nullptr || scrollView_ == nullptr) return;
  model_.liveResizeEnded(documentHeight(), visibleHeight());
}

void WBAutoResizingWindowController::documentSizeChangedNotification() {
  if (documentView_ == nullptr || scrollView_ == nullptr || window_ == nullptr) return;
  QScreen* screen = window_->screen();
  WindowRect available = screen != nullptr ? rectOf(screen->availableGeometry()) : rectOf(window_->geometry());
  auto frame = model_.documentSizeChanged(documentHeight(), visibleHeight(), false, rectOf(window_->geometry()),
                                          available);
  if (!frame) return;
  QRect rect(int(frame->x), int(frame->y), int(frame->width), int(frame->height));
  // Stored before setGeometry, which may deliver the resize event during the call. An unchanged
  // size brings no resize event, and an expectation left behind would hide a later user resize to
  // that size.
  if (rect.size() != window_->size()) expectedSize_ = rect.size();
  window_->setGeometry(rect);
}

}  // namespace kavrell
