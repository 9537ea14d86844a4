// RepositoryWindowUndoPile: the undo managers of the editors open in the archive
// window's sidebars, the most recently used last. Undo goes to the newest editor that
// can undo, redo to the first editor from there on that can redo, and both fall back to
// the window's own undo manager. An editor pushes its manager when it registers an undo
// action and its sidebar header removes it when the editor closes.
//
// Ownership: the pile holds the managers it is given until they are removed; it lives
// as long as the window. Threads: main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/UndoManager.h"

namespace kavrell {

class RepositoryWindowUndoPile {
 public:
  // The undo or redo menu item as the window validates it.
  struct MenuItem {
    std::string title;
    bool enabled = false;
    bool operator==(const MenuItem&) const = default;
  };

  void pushUndoManager(const std::shared_ptr<UndoManager>& manager);
  // Removes that very manager (not one that merely equals it).
  void removeUndoManager(const UndoManager* manager);
  // The last manager in the pile that can undo; none when none can or there is no pile.
  std::optional<size_t> indexOfHotUndoManager() const;

  std::shared_ptr<UndoManager> activeUndoManager(const std::shared_ptr<UndoManager>& windowManager) const;
  std::shared_ptr<UndoManager> activeRedoManager(const std::shared_ptr<UndoManager>& windowManager) const;
  MenuItem undoMenuItem(const std::shared_ptr<UndoManager>& windowManager) const;
  MenuItem redoMenuItem(const std::shared_ptr<UndoManager>& windowManager) const;
  void undo(const std::shared_ptr<UndoManager>& windowManager) const;
  void redo(const std::shared_ptr<UndoManager>& windowManager) const;

  const std::vector<std::shared_ptr<UndoManager>>& managers() const { return pile_; }

 private:
  std::vector<std::shared_ptr<UndoManager>> pile_;
};

}  // namespace kavrell
