// UndoManagerPile: what an editor in a window's sidebar needs of that window's pile of
// undo managers: the window's Undo and Redo reach the editor that changed last, so an
// editor moves its manager to the end of the pile whenever it records a change, and its
// header takes it out when the editor closes. The archive window implements it.
// Threads: main thread only.
#pragma once

#include <memory>

namespace kavrell {

class UndoManager;

class UndoManagerPile {
 public:
  virtual ~UndoManagerPile() = default;
  // Appends the manager, or moves it to the end when it is in the pile already.
  virtual void pushUndoManager(const std::shared_ptr<UndoManager>& manager) = 0;
  // Removes that very manager; nothing when it is not in the pile.
  virtual void removeUndoManager(const std::shared_ptr<UndoManager>& manager) = 0;
};

}  // namespace kavrell
