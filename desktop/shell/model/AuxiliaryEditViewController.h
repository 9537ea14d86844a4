// AuxiliaryEditViewController: the base of the action and stack editors. It reaches the
// document's model, chooses the undo manager (a sidebar editor uses its document's, an
// editor in the document's own window its own), and turns every change of the
// properties it lists (editablePropertyPaths, key paths relative to the editor with at
// least two components) into an undoable action named by the path's group (its first
// component, through editablePropertyUndoGroups). A sidebar editor moves its undo
// manager to the end of its archive window's pile whenever it records a change outside
// an undo or redo.
//
// Ownership: held by shared_ptr; keeps its document strongly and its header weakly. The
// view side answers view() and viewWindow(). Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/AuxViewRef.h"
#include "desktop/shell/model/AuxEditableDocument.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class AuxiliaryEditHeaderController;
class UndoManager;

class AuxiliaryEditViewController : public KeyValueObservable,
                                    public std::enable_shared_from_this<AuxiliaryEditViewController> {
 public:
  // initEditorForWindow: an editor in the document's own window.
  explicit AuxiliaryEditViewController(std::shared_ptr<AuxEditableDocument> document);
  // initAuxiliaryEditorForHeader:withDocument: an editor under a sidebar header.
  AuxiliaryEditViewController(const std::shared_ptr<AuxiliaryEditHeaderController>& header,
                              std::shared_ptr<AuxEditableDocument> document);
  ~AuxiliaryEditViewController() override;

  const std::shared_ptr<AuxEditableDocument>& document() const { return document_; }
  std::shared_ptr<AuxiliaryEditHeaderController> headerController() const { return header_.lock(); }
  bool isAuxillaryController() const { return header_.lock() != nullptr; }

  // ---- For subclasses ----
  virtual std::vector<std::string> editablePropertyPaths() const { return {}; }
  // First path component → undo action name.
  virtual std::map<std::string, std::string> editablePropertyUndoGroups() const { return {}; }
  // Starts observing editablePropertyPaths; overrides call the base.
  virtual void viewWillAppear();
  // The editor's view and the window it lies in, as the views know them.
  virtual AuxViewRef view() const { return nullptr; }
  virtual AlertWindow viewWindow() const { return nullptr; }

  std::shared_ptr<KeyValueObservable> representedObject() const { return document_->dataModel(); }
  // A sidebar editor's is its document's; otherwise its own.
  std::shared_ptr<UndoManager> undoManager() const;

  void registerUndoBlock(std::function<void()> block, const std::optional<std::string>& name);
  // registerUndoAction:target:argument:withName: — the action binds selector and
  // argument; target identifies what it changes (may be null).
  void registerUndoAction(std::function<void()> action, const void* target, const std::optional<std::string>& name);
  // Asks the header to close the editor.
  void selfClose();

 private:
  void propertyChanged(const std::string& path, const PlistValue& oldValue);

  std::shared_ptr<AuxEditableDocument> document_;
  std::weak_ptr<AuxiliaryEditHeaderController> header_;
  std::shared_ptr<UndoManager> ownUndoManager_;
  std::vector<ObservationToken> observations_;
};

}  // namespace kavrell
