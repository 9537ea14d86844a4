/*
 * Follows undo recording end to end: a change to an observed property lands in an undo manager
 * under its group's name, and for sidebar editors it also reorders the window's pile. Both tests
 * call viewWillAppear before touching captureVerb, because observation starts there, and drain the
 * main queue where one event's undo group has to close before the next step. The first test uses
 * an editor with its own manager, the second two editors that share their documents' managers.
 */
#include "desktop/shell/model/AuxiliaryEditViewController.h"

#include <gtest/gtest.h>

#include "desktop/shell/model/testing/AuxEditFixtures.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using testing::TestDocument;
using testing::TestEditor;
using testing::TestPile;
using testing::TestSidebar;

TEST(AuxiliaryEditViewControllerTest, ChangeUndoesAndRedoesUnderItsGroupsName) {
  auto document = std::make_shared<TestDocument>();
  auto editor = std::make_shared<TestEditor>(document);
  EXPECT_FALSE(editor->isAuxillaryController());
  EXPECT_NE(editor->undoManager(), document->undoManager());  // an own-window editor has its own
  editor->viewWillAppear();

  editor->captureVerb.setPostVerify(true);
  drainMainQueue();  // the event's undo group closes
  auto undo = editor->undoManager();
  ASSERT_TRUE(undo->canUndo());
  EXPECT_EQ(undo->undoActionName(), "Capture Setting");

  undo->undo();
  EXPECT_FALSE(editor->captureVerb.postVerify());
  ASSERT_TRUE(undo->canRedo());
  EXPECT_EQ(undo->redoActionName(), "Capture Setting");

  // Redoing uses up the single redo entry and registers the undo again, so canUndo holds and
  // canRedo does not.
  undo->redo();
  EXPECT_TRUE(editor->captureVerb.postVerify());
  EXPECT_TRUE(undo->canUndo());
  EXPECT_FALSE(undo->canRedo());
}

TEST(AuxiliaryEditViewControllerTest, SidebarEditorsMoveTheirDocumentsUndoToTheEndOfTheWindowsPile) {
  auto sidebar = std::make_shared<TestSidebar>();
  auto pile = std::make_shared<TestPile>();
  sidebar->setUndoPile(pile);
  sidebar->items = {"a", "b"};
  sidebar->restack();
  std::vector<std::shared_ptr<TestEditor>> editors;
  for (size_t i = 0; i < 2; ++i) {
    auto document = std::make_shared<TestDocument>();
    auto editor = std::make_shared<TestEditor>(sidebar->header(i), document);
    // The header is given the editor too, so that closeEditor at the end has one to close.
    sidebar->header(i)->setEditor(editor);
    editor->viewWillAppear();
    EXPECT_TRUE(editor->isAuxillaryController());
    EXPECT_EQ(editor->undoManager(), document->undoManager());
    editors.push_back(editor);
  }
  auto first = editors[0]->undoManager();
  auto second = editors[1]->undoManager();

  editors[0]->captureVerb.setPostVerify(true);
  editors[1]->captureVerb.setPostVerify(true);
  // The pile is checked before the queue is drained: the move happens as the change is recorded,
  // not when the group closes.
  EXPECT_EQ(pile->managers, (std::vector<std::shared_ptr<UndoManager>>{first, second}));
  drainMainQueue();
  // Recording again takes the first manager from the front to the end; the pile still holds two
  // entries, so it is moved, not added twice.
  editors[0]->captureVerb.setPostVerify(false);
  EXPECT_EQ(pile->managers, (std::vector<std::shared_ptr<UndoManager>>{second, first}));
  drainMainQueue();

  // Undo and redo record without moving.
  second->undo();
  EXPECT_FALSE(editors[1]->captureVerb.postVerify());
  second->redo();
  EXPECT_EQ(pile->managers, (std::vector<std::shared_ptr<UndoManager>>{second, first}));

  // Closing the editor takes its manager out.
  sidebar->header(0)->closeEditor();
  EXPECT_EQ(pile->managers, std::vector<std::shared_ptr<UndoManager>>{second});
}

}  // namespace
}  // namespace kavrell
