// PanelRequest: an open or save panel as the model describes it (texts, the kinds of
// items it may choose, its starting folder and proposed name), presented through the
// process's PanelPresenter. Models ask for files and folders without a window system;
// the views library installs a presenter of real file dialogs, tests a scripted one.
//
// Responses: kPanelOKResponse when the user confirmed (paths then holds the chosen
// items, absolute), kPanelCancelResponse otherwise. Presenting happens on the main
// thread; runModal from another thread runs the panel there and waits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell {

inline constexpr long kPanelOKResponse = 1;
inline constexpr long kPanelCancelResponse = 0;

enum class PanelKind { Open, Save };

class PanelRequest {
 public:
  PanelKind kind = PanelKind::Open;
  std::string title;
  std::string message;
  std::string prompt;          // the confirming button; empty: the presenter's own
  std::string nameFieldLabel;  // save panels
  std::string nameFieldStringValue;  // save panels: the proposed name
  std::string directory;       // starting folder; empty: the presenter's choice
  // Name extensions without the dot ("varnia"); empty: any file.
  std::vector<std::string> allowedFileTypes;
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  bool resolvesAliases = true;
  bool showsHiddenFiles = false;
  bool treatsFilePackagesAsDirectories = false;
  bool canCreateDirectories = true;
  bool extensionHidden = false;
  bool canSelectHiddenExtension = false;
  // Whether an item may be chosen (the panel's delegate); empty: every item that the
  // settings above admit.
  std::function<bool(const std::string& path)> shouldEnablePath;
  // A view of the views library shown under the panel (the redundancy picker of new
  // archives); opaque to models.
  std::shared_ptr<void> accessoryView;

  // Set when the panel ends with OK: the chosen items, absolute; a save panel's name
  // carries the first allowed type when it has none of them.
  std::vector<std::string> paths;

  static PanelRequest openPanel();
  static PanelRequest savePanel();
  // The first chosen path; empty when none.
  std::string path() const { return paths.empty() ? std::string() : paths.front(); }

  // Runs the panel modally and returns its response.
  long runModal();
  // Attaches the panel to the window as a sheet; the handler gets the response and the
  // finished request on the main thread. Without a window the panel runs as a free panel.
  void beginSheet(AlertWindow window, std::function<void(long response, const PanelRequest& panel)> handler);
  // Shows the panel as a free (non-modal) panel; the handler as above.
  void begin(std::function<void(long response, const PanelRequest& panel)> handler);

  // What a presenter's answer becomes: relative paths made absolute against the working
  // folder, a save panel's extension added; OK without a path becomes Cancel.
  long finish(long response);
};

class PanelPresenter {
 public:
  virtual ~PanelPresenter() = default;
  // Called on the main thread; fill request.paths on OK.
  virtual long runModal(PanelRequest& request) = 0;
  // window is null for a free panel. The handler may be called before this returns.
  virtual void beginSheet(AlertWindow window, PanelRequest request, std::function<void(long, PanelRequest&)> done) = 0;
};

// The process's presenter; until one is set, panels are logged and cancelled, so a
// program without a window system never waits for a choice.
void setPanelPresenter(std::shared_ptr<PanelPresenter> presenter);
std::shared_ptr<PanelPresenter> panelPresenter();

}  // namespace kavrell
