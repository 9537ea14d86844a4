/*
 * Supplies the recall code with hooks that show its questions on a given window. Each question
 * gets a new panel, parented to the window and deleted when it closes, and the answer comes back
 * later through the callback passed in.
 */
#include "desktop/app/views/RepositoryRecallPanels.h"

#include <QApplication>
#include <QPointer>
#include <QStyle>

#include "desktop/app/model/DesktopOpener.h"
#include "desktop/app/views/RepositoryRecallDecisionPanelController.h"
#include "desktop/app/views/RepositoryRecallVolumePanelController.h"
#include "desktop/app/views/VolumeChooserController.h"

namespace kavrell {

RepositoryRecallRestore::Hooks RepositoryRecallPanels::hooksFor(QWidget* window) {
  // Becomes null when the window is destroyed, so hooks that outlive it can tell.
  QPointer<QWidget> host(window);
  RepositoryRecallRestore::Hooks hooks;
  hooks.askDecision = [host](const RecallSubject& item, const RecallDecisionQuestion& question,
                             std::function<void(long, bool)> handler) {
    // With the window gone the question is dropped and the handler is never called; the other two
    // panels behave the same way.
    if (!host) return;
    auto* panel = new RepositoryRecallDecisionPanelController(host);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    const QIcon icon = host->style()->standardIcon(item.container ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
    panel->ask(question, icon, std::move(handler));
  };
  hooks.askRecallVolume = [host](const RecallSubject& volume, const RecallVolumeFacts& destination,
                                 std::function<void(bool)> answer) {
    if (!host) return;
    auto* panel = new RepositoryRecallVolumePanelController(host);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->presentRecallVolumeDialog(volume.displayName, destination.displayName, std::move(answer));
  };
  hooks.chooseVolume = [host](const std::string& message, const std::string& buttonLabel,
                              std::function<void(std::optional<RecallVolumeFacts>)> chosen) {
    if (!host) return;
    auto* chooser = new VolumeChooserController(host);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setMessageText(message);
    chooser->setButtonLabel(buttonLabel);
    // The caller receives RecallVolumeFacts instead of the chooser's own volume object.
    chooser->beginChooser([chosen](std::shared_ptr<WBVolumeInfo> volume) { chosen(RecallVolumeFacts::of(volume)); });
  };
  // Needs no window, so it still works after the window has gone.
  hooks.open = [](const std::string& path) { return DesktopOpener::open(path); };
  return hooks;
}

}  // namespace kavrell
