// UndoManager: records how to undo changes, in groups, and undoes and redoes them.
// A group collects the actions registered between beginUndoGrouping and
// endUndoGrouping (nested groups join their outer one); with groupsByEvent (the
// default) an action registered outside any group opens one that closes at the end of
// the current turn of the main queue, so one user event makes one undo step. Undoing
// a group runs its actions last first; what they register meanwhile becomes the redo
// step (and redoing registers the undo step again). A new registration outside undo
// and redo clears the redo steps. levelsOfUndo (0: unlimited) bounds the kept steps.
//
// Observable keys (KeyValueObserving): "canUndo", "canRedo", "undoActionName",
// "redoActionName", announced when they may have changed, for menus and buttons.
// Threads: main thread only, like the interface objects whose changes it records.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/KeyValueObserving.h"

namespace kavrell {

class UndoManager : public KeyValueObservable {
 public:
  using Action = std::function<void()>;

  UndoManager() = default;
  ~UndoManager() override;

  // target identifies the object the action changes (for removeAllActionsWithTarget);
  // may be null. Ignored while registration is disabled.
  void registerUndo(const void* target, Action action);
  // Names the step being recorded (the open group, else the last step).
  void setActionName(const std::string& name);

  void beginUndoGrouping();
  // Closes the innermost group; unbalanced calls are ignored.
  void endUndoGrouping();
  int groupingLevel() const { return int(openGroups_.size()); }
  bool groupsByEvent() const { return groupsByEvent_; }
  void setGroupsByEvent(bool value) { groupsByEvent_ = value; }
  size_t levelsOfUndo() const { return levelsOfUndo_; }
  void setLevelsOfUndo(size_t levels);

  void disableUndoRegistration() { ++disabled_; }
  void enableUndoRegistration() { if (disabled_ > 0) --disabled_; }
  bool isUndoRegistrationEnabled() const { return disabled_ == 0; }

  // An open group made by groupsByEvent counts: it is closed first.
  bool canUndo() const;
  bool canRedo() const;
  // Undoes the last step; nothing when there is none or an explicit group is open.
  void undo();
  void redo();
  bool isUndoing() const { return undoing_; }
  bool isRedoing() const { return redoing_; }

  std::string undoActionName() const;
  std::string redoActionName() const;
  // Menu titles: "Undo" or "Undo <name>", "Redo" or "Redo <name>".
  std::string undoMenuItemTitle() const;
  std::string redoMenuItemTitle() const;

  void removeAllActions();
  void removeAllActionsWithTarget(const void* target);

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  struct Entry {
    const void* target;
    Action action;
  };
  struct Group {
    std::string name;
    std::vector<Entry> entries;
  };

  // Brackets a change of the observable keys.
  class Announcement {
   public:
    explicit Announcement(UndoManager& manager);
    ~Announcement();

   private:
    UndoManager& manager_;
  };

  std::deque<Group>& recordingStack() { return undoing_ ? redoStack_ : undoStack_; }
  void closeEventGroup();
  void trim(std::deque<Group>& stack) const;
  void run(std::deque<Group>& from, bool& flag);

  std::deque<Group> undoStack_;
  std::deque<Group> redoStack_;
  std::vector<Group> openGroups_;
  bool eventGroupOpen_ = false;
  bool closeScheduled_ = false;
  bool groupsByEvent_ = true;
  size_t levelsOfUndo_ = 0;
  int disabled_ = 0;
  bool undoing_ = false;
  bool redoing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kavrell
