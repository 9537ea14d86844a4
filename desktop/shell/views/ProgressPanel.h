// ProgressPanel: the window of a progress sheet. It publishes the changes of the
// modifier keys held while it has the keyboard ("KLKeyboardModifierFlagsChanged" on the
// default center, object the panel, user information "modifierFlags"), which its
// Stop/Close button follows.
// Threads: GUI thread.
#pragma once

#include <QDialog>

namespace kavrell {

class ProgressPanel : public QDialog {
  Q_OBJECT

 public:
  explicit ProgressPanel(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void publish(Qt::KeyboardModifiers flags);
};

}  // namespace kavrell
