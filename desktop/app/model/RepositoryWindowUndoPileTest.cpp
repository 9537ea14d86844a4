// The sidebar editors' undo managers: undo goes to the newest that can undo, redo to
// the first from there that can redo, the window's own manager takes the rest.
#include "desktop/app/model/RepositoryWindowUndoPile.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

std::shared_ptr<UndoManager> manager() {
  auto undo = std::make_shared<UndoManager>();
  undo->setGroupsByEvent(false);
  return undo;
}

// A value whose every change registers its own undo, as an editor records its edits.
struct Setting {
  UndoManager& undo;
  int changes = 0;
  void set(const std::string& name = {}) {
    ++changes;
    undo.registerUndo(this, [this] { set(); });
    if (!name.empty()) undo.setActionName(name);
  }
};

TEST(RepositoryWindowUndoPileTest, PushKeepsTheMostRecentLastAndOnce) {
  RepositoryWindowUndoPile pile;
  auto a = manager(), b = manager();
  pile.pushUndoManager(a);
  pile.pushUndoManager(b);
  pile.pushUndoManager(b);
  EXPECT_EQ(pile.managers(), (std::vector<std::shared_ptr<UndoManager>>{a, b}));
  pile.pushUndoManager(a);
  EXPECT_EQ(pile.managers(), (std::vector<std::shared_ptr<UndoManager>>{b, a}));
  // Removal is by identity: a different manager removes nothing.
  UndoManager other;
  pile.removeUndoManager(&other);
  EXPECT_EQ(pile.managers().size(), 2u);
  pile.removeUndoManager(b.get());
  EXPECT_EQ(pile.managers(), (std::vector<std::shared_ptr<UndoManager>>{a}));
}

TEST(RepositoryWindowUndoPileTest, UndoAndRedoFindTheirManagers) {
  RepositoryWindowUndoPile pile;
  auto window = manager(), first = manager(), second = manager();
  // No pile: the window's manager, disabled while it has nothing.
  EXPECT_EQ(pile.indexOfHotUndoManager(), std::nullopt);
  EXPECT_EQ(pile.activeUndoManager(window), window);
  EXPECT_EQ(pile.undoMenuItem(window), (RepositoryWindowUndoPile::MenuItem{"Undo", false}));

  Setting firstSetting{*first}, secondSetting{*second};
  firstSetting.set("Rename Action");
  pile.pushUndoManager(first);
  pile.pushUndoManager(second);  // newest, but nothing to undo
  EXPECT_EQ(pile.indexOfHotUndoManager(), 0u);
  EXPECT_EQ(pile.undoMenuItem(window), (RepositoryWindowUndoPile::MenuItem{"Undo Rename Action", true}));
  EXPECT_EQ(pile.redoMenuItem(window), (RepositoryWindowUndoPile::MenuItem{"Redo", false}));

  pile.undo(window);
  EXPECT_EQ(firstSetting.changes, 2);
  // Nothing left to undo anywhere: redo searches the whole pile and finds the first.
  EXPECT_EQ(pile.indexOfHotUndoManager(), std::nullopt);
  EXPECT_EQ(pile.activeUndoManager(window), window);
  EXPECT_EQ(pile.activeRedoManager(window), first);
  EXPECT_EQ(pile.redoMenuItem(window), (RepositoryWindowUndoPile::MenuItem{"Redo Rename Action", true}));

  // The second editor now can undo: redo looks only from it on, so the first's redo
  // step is out of reach and the window's manager answers.
  secondSetting.set("Change Schedule");
  EXPECT_EQ(pile.indexOfHotUndoManager(), 1u);
  EXPECT_EQ(pile.activeUndoManager(window), second);
  EXPECT_EQ(pile.activeRedoManager(window), window);
  pile.redo(window);  // the window's manager has nothing: no effect
  EXPECT_EQ(firstSetting.changes, 2);
}

}  // namespace
}  // namespace kavrell
