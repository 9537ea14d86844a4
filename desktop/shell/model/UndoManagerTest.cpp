/*
 * Exercises grouping, undo and redo, limits and announcements with small settings that record
 * their own edits. Most tests turn event grouping off, so each change is a step at once; the
 * others drain the main queue to play the end of an event. Blocks left in that queue would carry
 * over to later tests, so a test that schedules one also drains it.
 */
#include "desktop/shell/model/UndoManager.h"

#include <gtest/gtest.h>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// A value whose every change registers its own undo, the way editors record edits.
struct Setting {
  UndoManager& undo;
  std::string value = "start";
  void set(const std::string& v, const std::string& name = {}) {
    std::string old = value;
    value = v;
    // Undoing calls set() again, which registers the way back; that is how a redo step comes
    // about. `old` is captured by value because `value` changes right after.
    undo.registerUndo(this, [this, old] { set(old); });
    // Naming follows the registration, so that the group or step it names already exists.
    if (!name.empty()) undo.setActionName(name);
  }
};

TEST(UndoManager, OneTurnOfTheMainQueueIsOneStepUndoneLastFirst) {
  UndoManager undo;
  Setting a{undo}, b{undo};
  a.set("a1", "Capture Setting");
  b.set("b1");
  EXPECT_TRUE(undo.canUndo());
  drainMainQueue();
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo Capture Setting");
  // The first drain closed the group holding a1 and b1, so this change opens a second one: the
  // first undo takes back only a2, the next one both earlier changes.
  a.set("a2");
  undo.undo();  // closes the open event group first
  EXPECT_EQ(a.value, "a1");
  undo.undo();
  EXPECT_EQ(a.value, "start");
  EXPECT_EQ(b.value, "start");
  EXPECT_FALSE(undo.canUndo());
  EXPECT_EQ(undo.undoMenuItemTitle(), "Undo");
  // The undo closed the group early, but the block scheduled for it is still queued.
  drainMainQueue();
}

TEST(UndoManager, UndoAndRedoRecordEachOtherUnderTheSameName) {
  UndoManager undo;
  undo.setGroupsByEvent(false);
  Setting s{undo};
  s.set("one", "Remove Items");
  s.set("two", "Add Items");
  undo.undo();
  EXPECT_EQ(s.value, "one");
  EXPECT_EQ(undo.redoMenuItemTitle(), "Redo Add Items");
  EXPECT_EQ(undo.undoActionName(), "Remove Items");
  undo.redo();
  EXPECT_EQ(s.value, "two");
  EXPECT_EQ(undo.undoActionName(), "Add Items");
  EXPECT_FALSE(undo.canRedo());
  undo.undo();
  EXPECT_TRUE(undo.canRedo());
  s.set("three");  // a new change drops the redo step
  EXPECT_FALSE(undo.canRedo());
  // The undo stack now holds the steps for "one" and "three", so two undos lead back through "one"
  // to "start".
  undo.undo();
  undo.undo();
  EXPECT_EQ(s.value, "start");
}

TEST(UndoManager, ExplicitGroupsNestIntoOneStep) {
  UndoManager undo;
  undo.setGroupsByEvent(false);
  Setting s{undo};
  undo.endUndoGrouping();  // unbalanced: ignored
  undo.beginUndoGrouping();
  s.set("x");
  undo.beginUndoGrouping();
  s.set("y");
  undo.endUndoGrouping();
  // The inner group has joined the outer one, which is still open, so no step exists yet.
  EXPECT_EQ(undo.groupingLevel(), 1);
  undo.undo();  // refused while a group is open
  EXPECT_EQ(s.value, "y");
  undo.endUndoGrouping();
  undo.undo();
  EXPECT_EQ(s.value, "start");
  EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManager, KeepsTheLevelsAskedForAndDropsTargets) {
  UndoManager undo;
  undo.setGroupsByEvent(false);
  Setting s{undo}, other{undo};
  for (auto v : {"1", "2", "3", "4"}) s.set(v);
  other.set("o");
  // Five steps shrink to those for "3", "4" and "o". Dropping the target `other` leaves two, and
  // undoing them takes the value from "4" over "3" to "2".
  undo.setLevelsOfUndo(3);
  undo.removeAllActionsWithTarget(&other);
  undo.undo();
  undo.undo();
  EXPECT_EQ(s.value, "2");
  EXPECT_FALSE(undo.canUndo());
  EXPECT_EQ(other.value, "o");

  undo.disableUndoRegistration();
  s.set("unrecorded");
  undo.enableUndoRegistration();
  EXPECT_FALSE(undo.canUndo());
  // The two undone steps could still be redone, since the ignored registration did not clear them;
  // this call does.
  undo.removeAllActions();
  EXPECT_FALSE(undo.canRedo());
}

TEST(UndoManager, AnnouncesWhatMenusShow) {
  UndoManager undo;
  undo.setGroupsByEvent(false);
  Setting s{undo};
  std::vector<bool> canUndo;
  auto token = undo.observe("canUndo", [&](const KeyValueChange& c) { canUndo.push_back(c.newValue.boolValue()); },
                            {.newValue = true});
  s.set("x");
  ASSERT_FALSE(canUndo.empty());
  // Only the last value counts, because one change may announce the key several times through
  // nested announcements.
  EXPECT_TRUE(canUndo.back());
  undo.undo();
  EXPECT_FALSE(canUndo.back());
  EXPECT_TRUE(undo.valueForKeyPath("canRedo").boolValue());
}

TEST(UndoManager, AnEventGroupOfADestroyedManagerIsNotClosed) {
  {
    UndoManager undo;
    Setting s{undo};
    s.set("x");
  }
  // The closing block still runs, and is the only one queued, but it finds the flag cleared and
  // leaves the destroyed manager alone.
  EXPECT_EQ(drainMainQueue(), 1u);
}

}  // namespace
}  // namespace kavrell
