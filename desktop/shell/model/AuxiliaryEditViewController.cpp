/*
 * Turns each change of a watched property into an undo step that puts the old value back.
 * viewWillAppear starts the observations, propertyChanged builds the step, and registerUndoAction
 * files it with the undo manager in use and, for a sidebar editor, pushes that manager onto the
 * window's pile.
 */
#include "desktop/shell/model/AuxiliaryEditViewController.h"

#include "desktop/shell/model/AuxEditSidebarViewController.h"
#include "desktop/shell/model/AuxiliaryEditHeaderController.h"
#include "desktop/shell/model/UndoManager.h"

namespace kavrell {

AuxiliaryEditViewController::AuxiliaryEditViewController(std::shared_ptr<AuxEditableDocument> document)
    : document_(std::move(document)), ownUndoManager_(std::make_shared<UndoManager>()) {}

AuxiliaryEditViewController::AuxiliaryEditViewController(const std::shared_ptr<AuxiliaryEditHeaderController>& header,
                                                         std::shared_ptr<AuxEditableDocument> document)
    : document_(std::move(document)), header_(header), ownUndoManager_(std::make_shared<UndoManager>()) {}

AuxiliaryEditViewController::~AuxiliaryEditViewController() = default;

void AuxiliaryEditViewController::viewWillAppear() {
  // The view can appear more than once; old observations are dropped so that one change does not
  // register two undo steps.
  observations_.clear();
  KeyValueObservingOptions options;
  options.oldValue = true;
  for (const std::string& path : editablePropertyPaths()) {
    observations_.push_back(observe(
        path,
        [this, path](const KeyValueChange& change) {
          if (!change.isPrior) propertyChanged(path, change.oldValue);
        },
        options));
  }
}

void AuxiliaryEditViewController::propertyChanged(const std::string& path, const PlistValue& oldValue) {
  // For "model.action.name" the group is "model", the owner path "model.action" and the key
  // "name". A path without a dot, such as "title", is its own group and key, and its owner is
  // "self".
  size_t lastDot = path.rfind('.');
  std::string group = path.substr(0, path.find('.'));
  std::string ownerPath = lastDot == std::string::npos ? "self" : path.substr(0, lastDot);
  std::string key = lastDot == std::string::npos ? path : path.substr(lastDot + 1);
  std::optional<std::string> name;
  auto groups = editablePropertyUndoGroups();
  // A group without an entry leaves the name unset, and the step is then registered without an
  // action name.
  if (auto it = groups.find(group); it != groups.end()) name = it->second;
  // The owner is found again when undoing: the editor may have let go of it meanwhile.
  std::weak_ptr<AuxiliaryEditViewController> weak = weak_from_this();
  // The undo manager may belong to the document and outlive this editor; the step then does
  // nothing.
  registerUndoBlock(
      [weak, ownerPath, key, oldValue] {
        auto self = weak.lock();
        if (!self) return;
        if (KeyValueObservable* owner = self->objectForKeyPath(ownerPath)) owner->setValueForKeyPath(oldValue, key);
      },
      name);
}

std::shared_ptr<UndoManager> AuxiliaryEditViewController::undoManager() const {
  return isAuxillaryController() ? document_->undoManager() : ownUndoManager_;
}

void AuxiliaryEditViewController::registerUndoBlock(std::function<void()> block,
                                                    const std::optional<std::string>& name) {
  registerUndoAction(std::move(block), this, name);
}

void AuxiliaryEditViewController::registerUndoAction(std::function<void()> action, const void* target,
                                                     const std::optional<std::string>& name) {
  std::shared_ptr<UndoManager> manager = undoManager();
  manager->registerUndo(target, std::move(action));
  if (name) manager->setActionName(*name);
  // Steps registered during an undo or redo leave the pile's order alone; only a fresh edit pushes
  // the manager.
  if (!isAuxillaryController() || manager->isUndoing() || manager->isRedoing()) return;
  // The window's Undo reaches the sidebar editor that changed last.
  if (auto header = headerController()) {
    if (auto sidebar = header->sidebarController()) {
      if (auto pile = sidebar->undoPile()) pile->pushUndoManager(manager);
    }
  }
}

void AuxiliaryEditViewController::selfClose() {
  // The header lets go of this editor here, perhaps its last owner, so no member may be used after
  // the call.
  if (auto header = headerController()) header->closeEditor();
}

}  // namespace kavrell
