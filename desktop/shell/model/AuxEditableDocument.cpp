/*
 * Decides when a document shown in its own window, in a sidebar or in both may close, and which
 * window its sheets use. A close question is answered with true at once while the other place
 * still shows the document; otherwise it goes through canCloseDocument, which puts the
 * save-changes question only for a delegate that is itself a document. close and closeAll meet in
 * closeNow, which does its work once.
 */
#include "desktop/shell/model/AuxEditableDocument.h"

#include "desktop/shell/model/AuxiliaryEditViewController.h"

namespace kavrell {

AuxEditableDocument::AuxEditableDocument() = default;
AuxEditableDocument::~AuxEditableDocument() = default;

void AuxEditableDocument::updateChangeCount(DocumentChangeKind kind) {
  // The pair is sent on every call, also when the flag stays the same, as when the count goes from
  // 1 to 2.
  willChangeValueForKey("documentEdited");
  switch (kind) {
    case DocumentChangeKind::Done:
    case DocumentChangeKind::Redone:
      ++changeCount_;
      break;
    case DocumentChangeKind::Undone:
      // The count may go below zero: Cleared and then Undone gives -1, which still reads as edited
      // because the test is for != 0.
      --changeCount_;
      break;
    case DocumentChangeKind::Cleared:
      changeCount_ = 0;
      break;
  }
  didChangeValueForKey("documentEdited");
}

void AuxEditableDocument::showWindows() {
  // A document opened for a sidebar has no window controllers yet.
  if (windowControllerCount() == 0) makeWindowControllers();
  showOwnWindows();
}

AlertWindow AuxEditableDocument::windowForSheet() const {
  if (auto editor = auxiliaryViewController(); editor && !isOwnWindowVisible()) {
    if (AlertWindow window = editor->viewWindow()) return window;
  }
  return ownWindowForSheet();
}

void AuxEditableDocument::shouldCloseWindowController(DocumentDelegate* delegate, DocumentCallback callback) {
  // Closing the own window leaves a document that a sidebar still edits open.
  if (auxiliaryViewController()) return sendShouldClose(true, delegate, callback);
  // The document passes itself as the delegate to get the save-changes question, and the lambda
  // hands the answer to the delegate that asked.
  canCloseDocument(this, [delegate, callback](AuxEditableDocument& document, bool shouldClose) {
    document.sendShouldClose(shouldClose, delegate, callback);
  });
}

void AuxEditableDocument::shouldCloseAuxViewController(AuxiliaryEditViewController& editor,
                                                       DocumentDelegate* delegate, DocumentCallback callback) {
  (void)editor;
  if (isOwnWindowVisible()) return sendShouldClose(true, delegate, callback);
  canCloseDocument(delegate, std::move(callback));
}

void AuxEditableDocument::canCloseDocument(DocumentDelegate* delegate, DocumentCallback callback) {
  // A null delegate fails this cast too, and sendShouldClose then drops the answer.
  if (dynamic_cast<AuxEditableDocument*>(delegate) == nullptr) return sendShouldClose(true, delegate, callback);
  // A sheet may answer later, so the callback keeps the document alive until then.
  auto self = shared_from_this();
  runSaveChangesQuestion([self, delegate, callback](bool shouldClose) {
    self->sendShouldClose(shouldClose, delegate, callback);
  });
}

void AuxEditableDocument::sendShouldClose(bool shouldClose, DocumentDelegate* delegate,
                                          const DocumentCallback& callback) {
  if (delegate != nullptr && callback) callback(*this, shouldClose);
}

void AuxEditableDocument::sendDidSave(bool didSave, DocumentDelegate* delegate, const DocumentCallback& callback) {
  if (delegate != nullptr && callback) callback(*this, didSave);
}

void AuxEditableDocument::close() {
  if (auxiliaryViewController()) return;
  closeNow();
}

void AuxEditableDocument::closeAll() {
  // This may already close the document through the header's closeEditor; the closeNow below then
  // returns early.
  if (auto editor = auxiliaryViewController()) editor->selfClose();
  closeNow();
}

void AuxEditableDocument::closeNow() {
  if (closed_) return;
  // Set before the windows close, so that a close coming back from one of them stops at the check
  // above.
  closed_ = true;
  closeOwnWindows();
}

void AuxEditableDocument::saveDocument(std::function<void(bool didSave)> done) { done(false); }

void AuxEditableDocument::runSaveChangesQuestion(std::function<void(bool shouldClose)> done) {
  if (!isDocumentEdited()) return done(true);
  AlertRequest alert;
  alert.messageText = "Do you want to save the changes made to the document \u201C" + displayName() + "\u201D?";
  alert.informativeText = "Your changes will be lost if you don\u2019t save them.";
  alert.addButton("Save").addButton("Cancel").addButton("Don\u2019t Save");
  auto self = shared_from_this();
  // Responses follow the order in which the buttons were added. Save closes only if saving reports
  // true, Don't Save closes at once, and Cancel, the second button, gives false.
  alert.beginSheet(windowForSheet(), [self, done](long response) {
    if (response == kAlertFirstButtonReturn) return self->saveDocument(done);
    done(response == kAlertThirdButtonReturn);
  });
}

const KeyPathRegistry& AuxEditableDocument::keyPathRegistry() const {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("AuxEditableDocument");
    r.value<AuxEditableDocument>("documentEdited", [](const AuxEditableDocument& d) { return d.isDocumentEdited(); });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
