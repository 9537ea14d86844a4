// AuxEditableDocument: the base of documents (actions, stacks) that the client edits
// either in a window of their own or in place in an archive window's sidebar. It knows
// whether a sidebar editor is attached and adapts closing, sheets and window creation:
// while an editor is attached, closing the document's own window or close() leaves the
// document open, sheets go to the archive window when the own window is hidden, and a
// close asked by the sidebar header is allowed at once (its edits are the header's to
// save or discard).
//
// The platform document's own behaviour (window controllers, the save-changes question,
// saving, closing windows) is given by the protected virtual members; subclasses of the
// views override them. Delegates and their callbacks follow the document callback
// convention: the callback gets the document, the flag and whatever context it bound.
//
// Ownership: held by shared_ptr; the attached editor is held weakly (the editor keeps
// the document). Main thread only. Observable key: "documentEdited".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/UndoManager.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class AuxEditableDocument;
class AuxiliaryEditViewController;

// Whoever asks a document a question and wants the answer (documents, sidebar headers).
class DocumentDelegate {
 public:
  virtual ~DocumentDelegate() = default;
};

// The delegate's selector and context, bound: called with the document and the flag.
using DocumentCallback = std::function<void(AuxEditableDocument& document, bool flag)>;

enum class DocumentChangeKind { Done, Undone, Redone, Cleared };

class AuxEditableDocument : public KeyValueObservable,
                            public DocumentDelegate,
                            public std::enable_shared_from_this<AuxEditableDocument> {
 public:
  AuxEditableDocument();
  ~AuxEditableDocument() override;

  // The edited model object; the base has none.
  virtual std::shared_ptr<KeyValueObservable> dataModel() const { return nullptr; }
  virtual std::string displayName() const { return "Untitled"; }

  std::shared_ptr<AuxiliaryEditViewController> auxiliaryViewController() const { return editor_.lock(); }
  void setAuxiliaryViewController(const std::shared_ptr<AuxiliaryEditViewController>& editor) { editor_ = editor; }

  const std::shared_ptr<UndoManager>& undoManager() const { return undoManager_; }
  bool isDocumentEdited() const { return changeCount_ != 0; }
  // Announces "documentEdited" around the change of the count.
  void updateChangeCount(DocumentChangeKind kind);

  // Makes the window controllers first when there are none, then shows them.
  void showWindows();
  // The window for save panels and alerts: the archive window when a sidebar editor is
  // attached and the own window is not visible.
  AlertWindow windowForSheet() const;

  void shouldCloseWindowController(DocumentDelegate* delegate, DocumentCallback callback);
  void shouldCloseAuxViewController(AuxiliaryEditViewController& editor, DocumentDelegate* delegate,
                                    DocumentCallback callback);
  // A document delegate gets the save-changes flow; any other delegate YES at once.
  // Subclasses that must keep a document open may refuse here.
  virtual void canCloseDocument(DocumentDelegate* delegate, DocumentCallback callback);
  // Calls the callback when a delegate is given; nothing otherwise.
  void sendShouldClose(bool shouldClose, DocumentDelegate* delegate, const DocumentCallback& callback);
  void sendDidSave(bool didSave, DocumentDelegate* delegate, const DocumentCallback& callback);

  // Nothing while a sidebar editor is attached.
  void close();
  // Closes the sidebar editor, then the document, whatever its state.
  void closeAll();
  bool isClosed() const { return closed_; }
  // Whether the document's own window is on screen.
  bool hasVisibleWindow() const { return isOwnWindowVisible(); }

  const KeyPathRegistry& keyPathRegistry() const override;

 protected:
  // ---- The platform document ----
  virtual size_t windowControllerCount() const { return 0; }
  virtual void makeWindowControllers() {}
  virtual void showOwnWindows() {}
  virtual AlertWindow ownWindowForSheet() const { return nullptr; }
  virtual bool isOwnWindowVisible() const { return false; }
  // Saves; reports through done(didSave). The base cannot save.
  virtual void saveDocument(std::function<void(bool didSave)> done);
  // Asks "save, don't save or cancel" when edited; done(shouldClose).
  virtual void runSaveChangesQuestion(std::function<void(bool shouldClose)> done);
  // Closes the own windows; called once.
  virtual void closeOwnWindows() {}

 private:
  void closeNow();

  std::weak_ptr<AuxiliaryEditViewController> editor_;
  std::shared_ptr<UndoManager> undoManager_ = std::make_shared<UndoManager>();
  long changeCount_ = 0;
  bool closed_ = false;
};

}  // namespace kavrell
