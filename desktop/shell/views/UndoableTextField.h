// UndoableTextField: a line edit whose typing stays out of undo. While it is being
// edited (from gaining focus to losing it) its own undo is switched off: the undo and
// redo keys and menu entries do not undo keystrokes in the field but go on to the
// window, whose undo manager records the edited value's changes as whoever observes the
// value registers them (the editors do, by key path). The field's own setting comes back
// when the editing ends.
// Threads: GUI thread.
#pragma once

#include <QLineEdit>

namespace kavrell {

class UndoableTextField : public QLineEdit {
  Q_OBJECT

 public:
  explicit UndoableTextField(QWidget* parent = nullptr);

  // The field's own undo of typing, outside editing sessions.
  bool allowsUndo() const { return allowsUndo_; }
  void setAllowsUndo(bool allows) { allowsUndo_ = allows; }
  // True while an editing session has switched the field's undo off.
  bool undoDisabled() const { return undoDisabled_; }
  bool saveAllowsUndo() const { return saveAllowsUndo_; }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void editingBegan();
  void editingEnded();
  bool takesUndoKey(const QKeyEvent& event) const;

  bool allowsUndo_ = true;
  bool undoDisabled_ = false;
  bool saveAllowsUndo_ = true;
};

}  // namespace kavrell
