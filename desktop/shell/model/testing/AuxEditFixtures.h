// Stand-ins for the editor bases' tests: a document whose own window is a flag, an
// action-like editor editing "captureVerb.postVerify", headers and a sidebar whose
// views are distinct addresses, and a window's undo pile that records its order.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/model/AuxEditSidebarViewController.h"
#include "desktop/shell/model/AuxEditableDocument.h"
#include "desktop/shell/model/AuxiliaryEditHeaderController.h"
#include "desktop/shell/model/AuxiliaryEditViewController.h"
#include "desktop/shell/model/UndoManager.h"
#include "desktop/shell/model/UndoManagerPile.h"

namespace kavrell::testing {

// Distinct, stable addresses standing for views and windows.
class FakeViews {
 public:
  // The address stays valid as long as this object lives: a deque does not move its elements when
  // it grows at the end, as a vector would.
  void* make() { return &storage_.emplace_back(0); }

 private:
  std::deque<int> storage_;
};

// Answers the base class's questions from plain fields that a test sets, and counts the calls it
// receives. Showing and closing windows only flips ownWindowVisible.
class TestDocument : public AuxEditableDocument {
 public:
  bool ownWindowVisible = false;
  AlertWindow ownWindow = nullptr;
  size_t windowControllers = 0;
  int windowControllersMade = 0;
  int windowsShown = 0;
  int windowsClosed = 0;
  bool saveSucceeds = true;
  int saves = 0;
  // Refuses every close question (as a subclass that must stay open would).
  bool refusesToClose = false;
  int closeQuestions = 0;

  void canCloseDocument(DocumentDelegate* delegate, DocumentCallback callback) override {
    ++closeQuestions;
    // A refusal still answers through the callback, so the asker is not left waiting; the base
    // class is not consulted.
    if (refusesToClose) return sendShouldClose(false, delegate, callback);
    AuxEditableDocument::canCloseDocument(delegate, std::move(callback));
  }

 protected:
  size_t windowControllerCount() const override { return windowControllers; }
  // Sets the count that windowControllerCount reports, so a later query finds the controller
  // already made.
  void makeWindowControllers() override {
    ++windowControllersMade;
    windowControllers = 1;
  }
  void showOwnWindows() override {
    ++windowsShown;
    ownWindowVisible = true;
  }
  AlertWindow ownWindowForSheet() const override { return ownWindow; }
  bool isOwnWindowVisible() const override { return ownWindowVisible; }
  // Completes before it returns. On success the change count is cleared before done runs, so the
  // callback sees a document without unsaved changes; on failure the changes stay.
  void saveDocument(std::function<void(bool)> done) override {
    ++saves;
    if (saveSucceeds) updateChangeCount(DocumentChangeKind::Cleared);
    done(saveSucceeds);
  }
  void closeOwnWindows() override {
    ++windowsClosed;
    ownWindowVisible = false;
  }
};

// The capture verb's settings as an action editor reaches them.
class VerbSettings : public KeyValueObservable {
 public:
  bool postVerify() const { return postVerify_; }
  // The two notices must enclose the assignment, so that observers can read the old value before
  // it and the new one after. They are sent even when the value does not change.
  void setPostVerify(bool value) {
    willChangeValueForKey("postVerify");
    postVerify_ = value;
    didChangeValueForKey("postVerify");
  }
  const KeyPathRegistry& keyPathRegistry() const override {
    // Built at the first call and shared by all instances, which is why the accessors receive the
    // object as an argument and capture nothing.
    static const KeyPathRegistry registry = [] {
      KeyPathRegistry r("VerbSettings");
      r.value<VerbSettings>(
          "postVerify", [](const VerbSettings& v) { return v.postVerify(); },
          [](VerbSettings& v, const PlistValue& value) { v.setPostVerify(value.boolValue()); });
      return r;
    }();
    return registry;
  }

 private:
  bool postVerify_ = false;
};

// Edits one property through a two-part key path: "captureVerb" leads to the settings object by
// this class's registry, and "postVerify" is resolved there by the registry of VerbSettings.
class TestEditor : public AuxiliaryEditViewController {
 public:
  using AuxiliaryEditViewController::AuxiliaryEditViewController;

  VerbSettings captureVerb;
  AuxViewRef editorView = nullptr;
  AlertWindow window = nullptr;

  std::vector<std::string> editablePropertyPaths() const override { return {"captureVerb.postVerify"}; }
  // Keyed by the first part of the path, not by the whole of "captureVerb.postVerify".
  std::map<std::string, std::string> editablePropertyUndoGroups() const override {
    return {{"captureVerb", "Capture Setting"}};
  }
  AuxViewRef view() const override { return editorView; }
  AlertWindow viewWindow() const override { return window; }

  const KeyPathRegistry& keyPathRegistry() const override {
    static const KeyPathRegistry registry = [] {
      KeyPathRegistry r("TestEditor");
      // The child is handed out as mutable although the editor is const here, because a write to
      // the path has to reach the setter of the settings.
      r.child<TestEditor>("captureVerb",
                          [](const TestEditor& e) { return const_cast<VerbSettings*>(&e.captureVerb); });
      return r;
    }();
    return registry;
  }
};

class TestHeader : public AuxiliaryEditHeaderController {
 public:
  TestHeader(const std::shared_ptr<AuxEditSidebarViewController>& sidebar, std::string nibName, std::string id,
             AuxViewRef row)
      : AuxiliaryEditHeaderController(sidebar, std::move(nibName)), id_(std::move(id)), row_(row) {}
  std::string itemID() const override { return id_; }
  AuxViewRef view() const override { return row_; }
  // Empty until the base class first sets it, so a test can tell "never told" from "told to show".
  std::optional<bool> saveControlsHidden;

 protected:
  void setSaveControlsHidden(bool hidden) override { saveControlsHidden = hidden; }

 private:
  std::string id_;
  AuxViewRef row_;
};

// Replaces the stack view by plain fields: a test sets items and the window flags, then reads
// which headers were made and how the centre was filled. It must be owned by a shared_ptr, since
// the header factories call shared_from_this.
class TestSidebar : public AuxEditSidebarViewController {
 public:
  std::vector<std::string> items;
  std::optional<std::string> placeholderNib;
  std::vector<std::string> madeFor;
  bool inWindow = true;
  bool onScreen = true;
  std::vector<AuxViewRef> centre;
  std::set<AuxViewRef> attached;
  int centreSets = 0;
  std::vector<AuxViewRef> lastFullWidth;
  FakeViews views;

  std::vector<std::string> stackItemIDs() const override { return items; }
  HeaderRef makeHeaderControllerForItem(const std::string& itemID) override {
    // Keeps repeats, so a header made twice for one item shows up as two entries.
    madeFor.push_back(itemID);
    return std::make_shared<TestHeader>(shared_from_this(), "ActionHeader", itemID, views.make());
  }
  std::optional<std::string> emptyStackHeaderViewNibName() const override { return placeholderNib; }
  // Throws when the index is out of range; gives null when the controller there is not a
  // TestHeader.
  std::shared_ptr<TestHeader> header(size_t index) const {
    return std::dynamic_pointer_cast<TestHeader>(controllers().at(index));
  }

 protected:
  bool stackViewIsInWindow() const override { return inWindow; }
  bool stackViewIsOnScreen() const override { return onScreen; }
  std::vector<AuxViewRef> stackViewCentreViews() const override { return centre; }
  bool viewHasSuperview(AuxViewRef view) const override { return attached.count(view) != 0; }
  void setStackViewCentreViews(const std::vector<AuxViewRef>& views,
                               const std::vector<AuxViewRef>& fullWidthViews) override {
    ++centreSets;
    centre = views;
    // Views are only added: one that a later call leaves out of the centre still counts as having
    // a superview until a test takes it out of attached.
    attached.insert(views.begin(), views.end());
    lastFullWidth = fullWidthViews;
  }
  HeaderRef makePlaceholderController(const std::string& nibName) override {
    // A placeholder has an empty item identifier and is not entered in madeFor, which lists
    // headers of real items only.
    return std::make_shared<TestHeader>(shared_from_this(), nibName, "", views.make());
  }
};

class TestPile : public UndoManagerPile {
 public:
  std::vector<std::shared_ptr<UndoManager>> managers;
  // Removing first keeps each manager in the pile once and moves a repeated one to the top: with
  // A, B in the pile, pushing A gives B, A.
  void pushUndoManager(const std::shared_ptr<UndoManager>& manager) override {
    removeUndoManager(manager);
    managers.push_back(manager);
  }
  // Does nothing when the manager is not in the pile, which pushUndoManager relies on for a new
  // one.
  void removeUndoManager(const std::shared_ptr<UndoManager>& manager) override { std::erase(managers, manager); }
};

}  // namespace kavrell::testing
