/*
 * Keeps undo and redo steps on two stacks, newest at the back, and collects new actions in a stack
 * of open groups until the outermost one closes. Undo and redo share one path: a step is taken off
 * its stack and run inside a fresh group, and what its actions register lands on the opposite
 * stack. The undoing and redoing flags choose that stack, so they must stay set until the group is
 * closed. Changes are bracketed by an Announcement, so observers hear of them once the state has
 * settled.
 */
#include "desktop/shell/model/UndoManager.h"

#include <algorithm>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// These names must match the keys in keyPathRegistry, where observers read the values.
const char* const kObservedKeys[] = {"canUndo", "canRedo", "undoActionName", "redoActionName"};

}  // namespace

// A block queued by registerUndo may still hold `this`; the cleared flag makes it return without
// touching the manager.
UndoManager::~UndoManager() { *alive_ = false; }

UndoManager::Announcement::Announcement(UndoManager& manager) : manager_(manager) {
  for (const char* key : kObservedKeys) manager_.willChangeValueForKey(key);
}

UndoManager::Announcement::~Announcement() {
  for (const char* key : kObservedKeys) manager_.didChangeValueForKey(key);
}

void UndoManager::registerUndo(const void* target, Action action) {
  if (disabled_ > 0 || !action) return;
  Announcement announce(*this);
  // Actions registered by a running undo or redo must leave the remaining redo steps alone; only a
  // fresh change makes them obsolete.
  if (!undoing_ && !redoing_) redoStack_.clear();
  if (openGroups_.empty()) {
    beginUndoGrouping();
    if (groupsByEvent_) {
      eventGroupOpen_ = true;
      // At most one closing block is pending. If undo() closes the event group early and another
      // action opens a new one in the same turn, the block already queued closes that one too.
      if (!closeScheduled_) {
        closeScheduled_ = true;
        std::weak_ptr<bool> alive = alive_;
        DispatchQueue::main().async([this, alive] {
          auto live = alive.lock();
          if (!live || !*live) return;
          closeScheduled_ = false;
          closeEventGroup();
        });
      }
    }
    openGroups_.back().entries.push_back({target, std::move(action)});
    // Without event grouping an action outside any group is a step of its own.
    if (!groupsByEvent_) endUndoGrouping();
    return;
  }
  openGroups_.back().entries.push_back({target, std::move(action)});
}

void UndoManager::setActionName(const std::string& name) {
  Announcement announce(*this);
  // The outermost group takes the name, since it is the one that becomes the step, however deep
  // the nesting is.
  if (!openGroups_.empty())
    openGroups_.front().name = name;
  else if (auto& stack = recordingStack(); !stack.empty())
    stack.back().name = name;
}

void UndoManager::beginUndoGrouping() { openGroups_.push_back({}); }

void UndoManager::endUndoGrouping() {
  if (openGroups_.empty()) return;
  Announcement announce(*this);
  Group group = std::move(openGroups_.back());
  openGroups_.pop_back();
  if (!openGroups_.empty()) {
    auto& outer = openGroups_.back();
    // An inner name is used only when the outer group has none. Entries are appended in order, so
    // outer x and inner y become x, y and are undone as y, then x.
    if (outer.name.empty()) outer.name = group.name;
    for (auto& entry : group.entries) outer.entries.push_back(std::move(entry));
    return;
  }
  eventGroupOpen_ = false;
  // A group without entries makes no step, so undoing actions that register nothing leaves nothing
  // to redo.
  if (group.entries.empty()) return;
  auto& stack = recordingStack();
  stack.push_back(std::move(group));
  trim(stack);
}

void UndoManager::closeEventGroup() {
  // An explicit group still open inside the event group makes the size 2 or more, and then nothing
  // is closed.
  if (eventGroupOpen_ && openGroups_.size() == 1) endUndoGrouping();
}

void UndoManager::setLevelsOfUndo(size_t levels) {
  Announcement announce(*this);
  levelsOfUndo_ = levels;
  trim(undoStack_);
  trim(redoStack_);
}

void UndoManager::trim(std::deque<Group>& stack) const {
  // The oldest steps go first: with a limit of 3, five steps lose the two at the front.
  if (levelsOfUndo_ == 0) return;
  while (stack.size() > levelsOfUndo_) stack.pop_front();
}

bool UndoManager::canUndo() const {
  if (!undoStack_.empty()) return true;
  return eventGroupOpen_ && openGroups_.size() == 1 && !openGroups_.front().entries.empty();
}

bool UndoManager::canRedo() const { return !redoStack_.empty(); }

void UndoManager::undo() {
  closeEventGroup();
  // While run() is working its group is open, so an undo() called from inside an action is turned
  // away here as well.
  if (!openGroups_.empty() || undoStack_.empty()) return;
  run(undoStack_, undoing_);
}

void UndoManager::redo() {
  closeEventGroup();
  if (!openGroups_.empty() || redoStack_.empty()) return;
  run(redoStack_, redoing_);
}

// Undoing "Add Items" moves that step off the undo stack, opens a group of the same name, and lets
// the actions register their opposites into it; closing it puts "Add Items" on the redo stack. The
// step is a local by then, so an action that clears the stacks cannot disturb the loop.
void UndoManager::run(std::deque<Group>& from, bool& flag) {
  Announcement announce(*this);
  Group group = std::move(from.back());
  from.pop_back();
  // The opposite step collects what the actions register, under the same name.
  openGroups_.push_back({group.name, {}});
  flag = true;
  // Runs even when an action throws. The group is closed before the flag drops, because
  // recordingStack() still needs the flag; being declared after `announce`, this ends first, so
  // observers are told last.
  struct Finish {
    UndoManager& manager;
    bool& flag;
    ~Finish() {
      manager.endUndoGrouping();
      flag = false;
    }
  } finish{*this, flag};
  for (auto it = group.entries.rbegin(); it != group.entries.rend(); ++it) it->action();
}

std::string UndoManager::undoActionName() const {
  if (!undoStack_.empty()) return undoStack_.back().name;
  return canUndo() ? openGroups_.front().name : std::string();
}

std::string UndoManager::redoActionName() const { return redoStack_.empty() ? std::string() : redoStack_.back().name; }

std::string UndoManager::undoMenuItemTitle() const {
  std::string name = undoActionName();
  return name.empty() ? "Undo" : "Undo " + name;
}

std::string UndoManager::redoMenuItemTitle() const {
  std::string name = redoActionName();
  return name.empty() ? "Redo" : "Redo " + name;
}

void UndoManager::removeAllActions() {
  Announcement announce(*this);
  undoStack_.clear();
  redoStack_.clear();
  // A closing block may still be queued; it finds no event group open and does nothing.
  openGroups_.clear();
  eventGroupOpen_ = false;
}

void UndoManager::removeAllActionsWithTarget(const void* target) {
  Announcement announce(*this);
  auto strip = [target](Group& group) {
    std::erase_if(group.entries, [target](const Entry& e) { return e.target == target; });
  };
  for (auto* stack : {&undoStack_, &redoStack_}) {
    for (auto& group : *stack) strip(group);
    // Steps left empty are removed, so no undo passes without effect. Open groups stay even when
    // emptied, to keep begin and end calls balanced.
    std::erase_if(*stack, [](const Group& g) { return g.entries.empty(); });
  }
  for (auto& group : openGroups_) strip(group);
}

const KeyPathRegistry& UndoManager::keyPathRegistry() const {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("UndoManager");
    r.value<UndoManager>("canUndo", [](const UndoManager& m) { return m.canUndo(); });
    r.value<UndoManager>("canRedo", [](const UndoManager& m) { return m.canRedo(); });
    r.value<UndoManager>("undoActionName", [](const UndoManager& m) { return m.undoActionName(); });
    r.value<UndoManager>("redoActionName", [](const UndoManager& m) { return m.redoActionName(); });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
