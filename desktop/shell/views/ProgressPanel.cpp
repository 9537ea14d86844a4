#include "desktop/shell/views/ProgressPanel.h"

#include <QKeyEvent>

#include "desktop/shell/views/ProgressStopCloseButton.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

Qt::KeyboardModifier modifierOfKey(int key) {
  switch (key) {
    case Qt::Key_Alt:
      return Qt::AltModifier;
    case Qt::Key_Shift:
      return Qt::ShiftModifier;
    case Qt::Key_Control:
      return Qt::ControlModifier;
    case Qt::Key_Meta:
      return Qt::MetaModifier;
    default:
      return Qt::NoModifier;
  }
}

}  // namespace

ProgressPanel::ProgressPanel(QWidget* parent) : QDialog(parent) {}

void ProgressPanel::publish(Qt::KeyboardModifiers flags) {
  const void* panel = this;
  NotificationCenter::defaultCenter().post(ProgressStopCloseButton::kModifierFlagsChanged, panel,
                                           {{ProgressStopCloseButton::kModifierFlagsKey, int(flags.toInt())}});
}

// A modifier key's own press or release is the change; the event's modifiers do not
// yet (or still) hold it on every platform, so it is added or taken out here.
void ProgressPanel::keyPressEvent(QKeyEvent* event) {
  if (auto modifier = modifierOfKey(event->key()); modifier != Qt::NoModifier) publish(event->modifiers() | modifier);
  QDialog::keyPressEvent(event);
}

void ProgressPanel::keyReleaseEvent(QKeyEvent* event) {
  if (auto modifier = modifierOfKey(event->key()); modifier != Qt::NoModifier) publish(event->modifiers() & ~modifier);
  QDialog::keyReleaseEvent(event);
}

}  // namespace kavrell
