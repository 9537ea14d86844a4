// FirstResponderReporter: reports the focus changes inside one window on the default
// notification center. Every change of the focused widget within the window posts
// "RepositoryWindowResponderDidChange" with the window as object (the info sidebar
// follows the focused view); when the window's postFirstResponderChanges flag is on,
// the change also goes through FirstResponderRequests, which posts
// "WindowFirstResponderChanged" with a one-element "request" (the newly focused widget)
// and "old" (the widget focused before, when there was one).
//
// Ownership: a child of the window it reports, so it ends with it. Threads: GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kavrell {

class FirstResponderReporter : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kResponderDidChange = "RepositoryWindowResponderDidChange";

  explicit FirstResponderReporter(QWidget* window);

  // The per-window flag (off by default), kept on the window itself.
  static bool postFirstResponderChanges(const QWidget* window);
  static void setPostFirstResponderChanges(QWidget* window, bool post);

 private:
  void focusChanged(QWidget* old, QWidget* now);

  QPointer<QWidget> window_;
  // The widget last focused in the window: a window keeps its focus while another
  // window is active, so "old" is this window's own previous focus.
  QPointer<QWidget> lastFocus_;
};

}  // namespace kavrell
