// AuxiliaryEditHeaderController: the base of a sidebar header row of an editable item
// (the action and stack headers derive from it). The header keeps its sidebar and, while
// the item is being edited, its editor; when its view is shown it attaches the editor to
// the document, when hidden it detaches it. Closing asks the document first
// (closeEditorWithCompletionHandler), then closeEditor detaches the editor, closes the
// document when its own window is hidden, takes the editor's undo manager out of the
// window's pile, hides the save controls and restacks the sidebar.
//
// Ownership: held by shared_ptr (by its sidebar's list); the sidebar is held weakly.
// The view side answers view() and shows the save controls. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/model/AuxEditableDocument.h"
#include "desktop/shell/model/AuxViewRef.h"

namespace kavrell {

class AuxEditSidebarViewController;
class AuxiliaryEditViewController;

class AuxiliaryEditHeaderController : public DocumentDelegate,
                                      public std::enable_shared_from_this<AuxiliaryEditHeaderController> {
 public:
  // initWithSidebarController:nibName:
  AuxiliaryEditHeaderController(const std::shared_ptr<AuxEditSidebarViewController>& sidebar, std::string nibName);
  ~AuxiliaryEditHeaderController() override;

  std::shared_ptr<AuxEditSidebarViewController> sidebarController() const { return sidebar_.lock(); }
  const std::string& nibName() const { return nibName_; }

  // The item's identifier; the base has none.
  virtual std::string itemID() const { return ""; }
  // The document of the item; the base: the open editor's.
  virtual std::shared_ptr<AuxEditableDocument> document() const;
  // The header row.
  virtual AuxViewRef view() const { return nullptr; }

  bool editing() const { return editor_ != nullptr; }
  const std::shared_ptr<AuxiliaryEditViewController>& editor() const { return editor_; }
  // Opens (or with null drops) the editor; subclasses make it.
  void setEditor(std::shared_ptr<AuxiliaryEditViewController> editor);
  AuxViewRef editView() const;
  bool documentEdited() const;

  // The header's view was shown or hidden.
  void viewDidAppear();
  void viewDidDisappear();

  // Asks the editor's document whether the editor may close; the handler gets the
  // answer once.
  void closeEditorWithCompletionHandler(std::function<void(bool shouldClose)> handler);
  // Nothing when no editor is open.
  void closeEditor();

 protected:
  // Shows or hides the save and discard controls.
  virtual void setSaveControlsHidden(bool hidden) { (void)hidden; }

 private:
  std::weak_ptr<AuxEditSidebarViewController> sidebar_;
  std::string nibName_;
  std::shared_ptr<AuxiliaryEditViewController> editor_;
  std::function<void(bool)> closeHandler_;
};

}  // namespace kavrell
