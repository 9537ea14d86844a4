/*
 * Routes the window's undo and redo through a vector of shared undo managers ordered by use.
 * Nothing is cached: each lookup scans the managers' current state, and a menu item and its
 * command go through the same lookup, so the title comes from the manager the command would reach.
 */
#include "desktop/app/model/RepositoryWindowUndoPile.h"

#include <algorithm>

namespace kavrell {

void RepositoryWindowUndoPile::pushUndoManager(const std::shared_ptr<UndoManager>& manager) {
  // Turning null away here keeps the pile free of null entries, which the scans below dereference
  // without a check.
  if (!manager || (!pile_.empty() && pile_.back() == manager)) return;
  // Erasing first turns a repeated push into a move: pushing a onto [a, b] leaves [b, a].
  std::erase(pile_, manager);
  pile_.push_back(manager);
}

void RepositoryWindowUndoPile::removeUndoManager(const UndoManager* manager) {
  std::erase_if(pile_, [manager](const auto& held) { return held.get() == manager; });
}

std::optional<size_t> RepositoryWindowUndoPile::indexOfHotUndoManager() const {
  // The test runs before the decrement takes effect in the body, so the unsigned index starts at
  // size - 1 and an empty pile skips the loop.
  for (size_t i = pile_.size(); i-- > 0;) {
    if (pile_[i]->canUndo()) return i;
  }
  return std::nullopt;
}

std::shared_ptr<UndoManager> RepositoryWindowUndoPile::activeUndoManager(
    const std::shared_ptr<UndoManager>& windowManager) const {
  auto hot = indexOfHotUndoManager();
  return hot ? pile_[*hot] : windowManager;
}

std::shared_ptr<UndoManager> RepositoryWindowUndoPile::activeRedoManager(
    const std::shared_ptr<UndoManager>& windowManager) const {
  // What was undone last lies at or after the newest manager that can still undo.
  size_t from = indexOfHotUndoManager().value_or(0);
  // With three managers and the hot one at index 1, this asks 1, then 2, and leaves 0 out.
  for (size_t i = from; i < pile_.size(); ++i) {
    if (pile_[i]->canRedo()) return pile_[i];
  }
  return windowManager;
}

RepositoryWindowUndoPile::MenuItem RepositoryWindowUndoPile::undoMenuItem(
    const std::shared_ptr<UndoManager>& windowManager) const {
  auto manager = activeUndoManager(windowManager);
  if (!manager) return {"Undo", false};
  return {manager->undoMenuItemTitle(), manager->canUndo()};
}

RepositoryWindowUndoPile::MenuItem RepositoryWindowUndoPile::redoMenuItem(
    const std::shared_ptr<UndoManager>& windowManager) const {
  auto manager = activeRedoManager(windowManager);
  if (!manager) return {"Redo", false};
  return {manager->redoMenuItemTitle(), manager->canRedo()};
}

void RepositoryWindowUndoPile::undo(const std::shared_ptr<UndoManager>& windowManager) const {
  if (auto manager = activeUndoManager(windowManager)) manager->undo();
}

void RepositoryWindowUndoPile::redo(const std::shared_ptr<UndoManager>& windowManager) const {
  if (auto manager = activeRedoManager(windowManager)) manager->redo();
}

}  // namespace kavrell
