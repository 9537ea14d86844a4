/*
 * Switches the button between Stop and Close and emits the signal of the form shown. The observer
 * passes the Alt bit to followKeyState, which changes text and form together; setStopEnabled
 * stores the wanted state, which the release of Alt restores.
 */
#include "desktop/shell/views/ProgressStopCloseButton.h"

#include <QPointer>

namespace kavrell {

ProgressStopCloseButton::ProgressStopCloseButton(QWidget* parent) : QPushButton("Stop", parent) {
  observer_ = NotificationCenter::defaultCenter().addObserver(kModifierFlagsChanged, {}, [this](const Notification& n) {
    auto flags = n.userInfo.find(kModifierFlagsKey);
    if (flags == n.userInfo.end()) return;
    followKeyState((flags->second.intValue() & Qt::AltModifier) != 0);
  });
  connect(this, &QPushButton::clicked, this, [this] {
    if (showsClose_) {
      emit closeDocument();
    } else {
      emit stopCommand();
    }
  });
}

// The observer's lambda holds this, so it must not outlive the button.
ProgressStopCloseButton::~ProgressStopCloseButton() { NotificationCenter::defaultCenter().removeObserver(observer_); }

void ProgressStopCloseButton::setStopEnabled(bool enabled) {
  stopEnabled_ = enabled;
  if (!(optionKeyDown_ && closeCommandEnabled_)) setEnabled(enabled);
}

void ProgressStopCloseButton::followKeyState(bool optionHeld) {
  if (optionHeld) {
    // Only the change from released to held switches the form; repeated notifications with Alt
    // down change nothing.
    if (!optionKeyDown_ && closeCommandEnabled_) {
      setText("Close");
      showsClose_ = true;
      setEnabled(true);
    }
    optionKeyDown_ = true;
    return;
  }
  if (optionKeyDown_) {
    setText("Stop");
    showsClose_ = false;
    setEnabled(stopEnabled_);
  }
  optionKeyDown_ = false;
}

}  // namespace kavrell
