// NewRepositoryPanel: the one place where the client asks where a new archive goes and
// how much error-correction data it keeps: a save panel ("varnia" items) with the
// redundancy picker under it. Once confirmed, an item already at the chosen place must
// be replaced knowingly (the replace question; declining shows the panel again), and a
// volume that cannot hold files as large as itself asks before going on.
//
// The panel is shown through the process's NewRepositoryPanelPresenter (the views
// install the real dialog); without one, through the process's PanelPresenter, with the
// picker at level 0. Main thread only; the completion runs on the main thread, at most
// once, and not at all when the user cancels the volume size alert.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/NewRepositorySettings.h"
#include "desktop/shell/model/PanelRequest.h"
#include "desktop/shell/model/RedundancyPicker.h"

namespace kavrell {

class WBVolumeInfo;

// Shows the new-archive panel: the request's texts and starting place, the picker as
// its accessory. On confirmation it fills request.paths (absolute) and leaves the
// picker at the chosen level; `done` gets kPanelOKResponse or kPanelCancelResponse.
class NewRepositoryPanelPresenter {
 public:
  virtual ~NewRepositoryPanelPresenter() = default;
  // window null: a free panel; otherwise a sheet on that window.
  virtual void beginPanel(AlertWindow window, PanelRequest& request, RedundancyPicker& picker,
                          std::function<void(long response)> done) = 0;
};

void setNewRepositoryPanelPresenter(std::shared_ptr<NewRepositoryPanelPresenter> presenter);
std::shared_ptr<NewRepositoryPanelPresenter> newRepositoryPanelPresenter();

class NewRepositoryPanel {
 public:
  // The settings, or none when the panel was dismissed.
  using Completion = std::function<void(std::optional<NewRepositorySettings> settings)>;

  static constexpr const char* kRepositoryFileType = "varnia";

  // newArchivePrompForWindow:withTitle:name:inDirectory:completionHandler: — window may
  // be null; an empty title is "New Archive"; an empty name or directory proposes none.
  static void newArchivePrompt(AlertWindow window, const std::string& title, const std::string& name,
                               const std::string& directory, Completion completion);

  // The save panel's settings for those arguments.
  static PanelRequest panelRequest(const std::string& title, const std::string& name,
                                   const std::string& directory);

  // YES to go on. Asks (application-modal) only when the volume's largest file is not 0
  // and smaller than its capacity; "Cancel" answers NO.
  static bool sizeLimitAlertForVolume(const WBVolumeInfo& volume);
  static bool sizeLimitAlert(uint64_t maxFileSize, uint64_t totalBytes);
  static AlertRequest sizeLimitAlertRequest(uint64_t maxFileSize);

  // Asks whether the item at the path may be replaced; true only when the user chose
  // "Replace". The document controller may ask it too where no panel was shown.
  static bool confirmReplacingItemAtPath(const std::string& path);
  static AlertRequest replaceAlertRequest(const std::string& path);
};

}  // namespace kavrell
