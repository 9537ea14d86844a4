/*
 * Gaining focus opens an editing session that saves the field's undo setting and turns it off;
 * losing focus puts it back. While the setting is off, undo and redo keys are left unaccepted both
 * as shortcut overrides and as key presses, and the context menu shows its own undo entries
 * disabled.
 */
#include "desktop/shell/views/UndoableTextField.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <memory>

namespace kavrell {

UndoableTextField::UndoableTextField(QWidget* parent) : QLineEdit(parent) {}

void UndoableTextField::editingBegan() {
  // A second focus-in without a focus-out would otherwise save the cleared flag and lose the
  // field's own setting.
  if (undoDisabled_) return;
  saveAllowsUndo_ = allowsUndo_;
  allowsUndo_ = false;
  undoDisabled_ = true;
}

void UndoableTextField::editingEnded() {
  if (!undoDisabled_) return;
  allowsUndo_ = saveAllowsUndo_;
  undoDisabled_ = false;
}

bool UndoableTextField::takesUndoKey(const QKeyEvent& event) const {
  return !allowsUndo_ && (event.matches(QKeySequence::Undo) || event.matches(QKeySequence::Redo));
}

bool UndoableTextField::event(QEvent* event) {
  // The line edit claims the undo keys before shortcuts are looked up; leaving them
  // unclaimed lets the window's undo action take them.
  if (event->type() == QEvent::ShortcutOverride && takesUndoKey(*static_cast<QKeyEvent*>(event))) {
    event->ignore();
    return true;
  }
  return QLineEdit::event(event);
}

void UndoableTextField::keyPressEvent(QKeyEvent* event) {
  if (takesUndoKey(*event)) {
    event->ignore();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void UndoableTextField::focusInEvent(QFocusEvent* event) {
  editingBegan();
  QLineEdit::focusInEvent(event);
}

void UndoableTextField::focusOutEvent(QFocusEvent* event) {
  // The base call may emit editingFinished, so it runs first and its slots still see the session
  // open.
  QLineEdit::focusOutEvent(event);
  editingEnded();
}

void UndoableTextField::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  if (!allowsUndo_) {
    for (QAction* action : menu->actions()) {
      if (action->objectName() == "edit-undo" || action->objectName() == "edit-redo") action->setEnabled(false);
    }
  }
  menu->exec(event->globalPos());
}

}  // namespace kavrell
