// ProgressStopCloseButton: a progress sheet's Stop button, which turns into Close while
// the option (Alt) key is held and the sheet offers closing (the activity monitor can
// watch the command). Clicked, it emits stopCommand or closeDocument by its form. It
// follows the modifier keys that progress panels post as
// "KLKeyboardModifierFlagsChanged" on the default center.
// Threads: GUI thread (the notifications are posted there).
#pragma once

#include <QPushButton>

#include "platform/NotificationCenter.h"

namespace kavrell {

class ProgressStopCloseButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr const char* kModifierFlagsChanged = "KLKeyboardModifierFlagsChanged";
  // The user-information key of the posted modifier flags (Qt::KeyboardModifiers).
  static constexpr const char* kModifierFlagsKey = "modifierFlags";

  explicit ProgressStopCloseButton(QWidget* parent = nullptr);
  ~ProgressStopCloseButton() override;

  // The Stop form's wanted state; while the Close form shows it stays enabled.
  void setStopEnabled(bool enabled);
  bool stopEnabled() const { return stopEnabled_; }
  void setCloseCommandEnabled(bool enabled) { closeCommandEnabled_ = enabled; }
  bool closeCommandEnabled() const { return closeCommandEnabled_; }
  bool optionKeyDown() const { return optionKeyDown_; }
  bool showsClose() const { return showsClose_; }

  void followKeyState(bool optionHeld);

 signals:
  void stopCommand();
  void closeDocument();

 private:
  NotificationCenter::Observer observer_ = 0;
  bool stopEnabled_ = true;
  bool closeCommandEnabled_ = false;
  bool optionKeyDown_ = false;
  bool showsClose_ = false;
};

}  // namespace kavrell
