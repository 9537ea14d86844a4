/*
 * Ties a sidebar row to the editor open under it and takes that editor down again.
 * closeEditorWithCompletionHandler only asks the document and passes the answer on; the editor
 * stays until closeEditor is called, which undoes what setEditor and viewDidAppear set up.
 */
#include "desktop/shell/model/AuxiliaryEditHeaderController.h"

#include "desktop/shell/model/AuxEditSidebarViewController.h"
#include "desktop/shell/model/AuxiliaryEditViewController.h"

namespace kavrell {

AuxiliaryEditHeaderController::AuxiliaryEditHeaderController(
    const std::shared_ptr<AuxEditSidebarViewController>& sidebar, std::string nibName)
    : sidebar_(sidebar), nibName_(std::move(nibName)) {}

AuxiliaryEditHeaderController::~AuxiliaryEditHeaderController() = default;

std::shared_ptr<AuxEditableDocument> AuxiliaryEditHeaderController::document() const {
  return editor_ ? editor_->document() : nullptr;
}

void AuxiliaryEditHeaderController::setEditor(std::shared_ptr<AuxiliaryEditViewController> editor) {
  editor_ = std::move(editor);
}

AuxViewRef AuxiliaryEditHeaderController::editView() const { return editor_ ? editor_->view() : nullptr; }

bool AuxiliaryEditHeaderController::documentEdited() const {
  auto doc = document();
  return doc && doc->isDocumentEdited();
}

void AuxiliaryEditHeaderController::viewDidAppear() {
  if (auto doc = document()) doc->setAuxiliaryViewController(editor_);
}

void AuxiliaryEditHeaderController::viewDidDisappear() {
  if (auto doc = document()) doc->setAuxiliaryViewController(nullptr);
}

void AuxiliaryEditHeaderController::closeEditorWithCompletionHandler(std::function<void(bool)> handler) {
  auto doc = document();
  // With nothing open there is nothing to refuse, so the answer is true at once.
  if (!editor_ || !doc) {
    if (handler) handler(true);
    return;
  }
  closeHandler_ = std::move(handler);
  std::weak_ptr<AuxiliaryEditHeaderController> weak = weak_from_this();
  doc->shouldCloseAuxViewController(*editor_, this, [weak](AuxEditableDocument&, bool shouldClose) {
    auto self = weak.lock();
    if (!self) return;
    // Called once, then forgotten.
    auto handler = std::move(self->closeHandler_);
    // A moved-from std::function has an unspecified state, so it is emptied by hand. This comes
    // before the call, so that the handler may start another close.
    self->closeHandler_ = nullptr;
    if (handler) handler(shouldClose);
  });
}

void AuxiliaryEditHeaderController::closeEditor() {
  if (!editor_) return;
  // The restack below may drop the sidebar's reference to this header, perhaps the last one.
  auto keepAlive = shared_from_this();
  std::shared_ptr<AuxiliaryEditViewController> editor = editor_;
  std::shared_ptr<AuxEditableDocument> doc = editor->document();
  std::shared_ptr<UndoManager> undoManager = editor->undoManager();
  auto sidebar = sidebarController();
  if (doc) {
    // Detaching comes first, since close() does nothing while an editor is attached.
    doc->setAuxiliaryViewController(nullptr);
    if (!doc->hasVisibleWindow()) doc->close();
  }
  if (sidebar) {
    if (auto pile = sidebar->undoPile()) pile->removeUndoManager(undoManager);
  }
  // The editor must be gone before restack, or its view would still get a row.
  editor_.reset();
  setSaveControlsHidden(true);
  if (sidebar) sidebar->restack();
}

}  // namespace kavrell
