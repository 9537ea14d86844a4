// Typing in the field stays out of undo: the undo key goes to the window's undo action
// (the document's undo manager), never to the field's own keystroke undo.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "desktop/shell/model/UndoManager.h"
#include "desktop/shell/views/UndoableTextField.h"

namespace kavrell {
namespace {

// A window with an Undo action bound to its document's undo manager, holding one field.
template <typename Field>
struct Editor {
  QWidget window;
  Field* field = new Field;
  QLineEdit* other = new QLineEdit;
  UndoManager undo;
  int undoneByWindow = 0;

  Editor() {
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(field);
    layout->addWidget(other);
    undo.setGroupsByEvent(false);
    auto* action = new QAction("Undo", &window);
    action->setShortcut(QKeySequence::Undo);
    window.addAction(action);
    QObject::connect(action, &QAction::triggered, [this] {
      ++undoneByWindow;
      undo.undo();
    });
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();  // not editing the field yet
  }
};

TEST(UndoableTextFieldWidgetTest, UndoKeyGoesToTheWindowWhileEditing) {
  Editor<UndoableTextField> editor;
  EXPECT_TRUE(editor.field->allowsUndo());
  editor.field->setFocus();
  EXPECT_TRUE(editor.field->undoDisabled());
  EXPECT_FALSE(editor.field->allowsUndo());
  EXPECT_TRUE(editor.field->saveAllowsUndo());

  // The observer of the edited value records its change with the document.
  std::string committed = "before";
  editor.undo.registerUndo(nullptr, [&] { committed = "before"; });
  committed = "abc";
  QTest::keyClicks(editor.field, "abc");
  QTest::keySequence(editor.field, QKeySequence::Undo);
  EXPECT_EQ(editor.undoneByWindow, 1);
  EXPECT_EQ(committed, "before");
  EXPECT_EQ(editor.field->text(), QStringLiteral("abc"));  // keystrokes not undone

  // Editing ends: the field's own setting is back.
  editor.other->setFocus();
  EXPECT_FALSE(editor.field->undoDisabled());
  EXPECT_TRUE(editor.field->allowsUndo());
}

TEST(UndoableTextFieldWidgetTest, PlainLineEditKeepsTheUndoKeyForItself) {
  // What the field prevents: a plain line edit undoes keystrokes and the window's undo
  // never runs.
  Editor<QLineEdit> editor;
  editor.field->setFocus();
  QTest::keyClicks(editor.field, "abc");
  QTest::keySequence(editor.field, QKeySequence::Undo);
  EXPECT_EQ(editor.undoneByWindow, 0);
  EXPECT_NE(editor.field->text(), QStringLiteral("abc"));
}

TEST(UndoableTextFieldWidgetTest, OwnSettingOffStaysOffAcrossSessions) {
  Editor<UndoableTextField> editor;
  editor.field->setAllowsUndo(false);
  editor.field->setFocus();
  EXPECT_FALSE(editor.field->saveAllowsUndo());
  editor.other->setFocus();
  EXPECT_FALSE(editor.field->allowsUndo());
}

}  // namespace
}  // namespace kavrell
