/*
 * Runs the new-archive prompt as a chain of callbacks. newArchivePrompt builds a shared PanelRun,
 * which shows the panel through the installed presenter or as a plain save panel, normalises the
 * answer, asks about an existing item, asks about the volume's size limit and hands the settings
 * to the completion. Declining the replacement leads back to the panel with the same run. The
 * callback given to the presenter owns the run, so nothing else has to keep it alive while the
 * panel is open.
 */
#include "desktop/shell/model/NewRepositoryPanel.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "foundation/HumanReadableString.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

namespace {

std::mutex gPresenterMutex;
std::shared_ptr<NewRepositoryPanelPresenter> gPresenter;

// Without a presenter of its own the panel is an ordinary save panel; the picker then
// keeps its level.
void beginPlainPanel(AlertWindow window, PanelRequest& request, std::function<void(long)> done) {
  // beginSheet presents a copy of the request, so the chosen paths are copied back before done
  // runs, because done reads them from this request. The reference stays valid because done holds
  // the shared PanelRun that owns the request.
  request.beginSheet(window, [&request, done](long response, const PanelRequest& finished) {
    request.paths = finished.paths;
    done(response);
  });
}

// Whether anything, a dangling symbolic link included, is at the path.
bool itemExists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// One run of the panel; shows it again when the user declines to replace an item.
struct PanelRun : std::enable_shared_from_this<PanelRun> {
  AlertWindow window;
  PanelRequest request;
  std::shared_ptr<RedundancyPicker> picker = std::make_shared<RedundancyPicker>();
  NewRepositoryPanel::Completion completion;

  void begin() {
    request.paths.clear();
    request.accessoryView = picker;
    auto self = shared_from_this();
    auto done = [self](long response) { self->ended(response); };
    if (auto presenter = newRepositoryPanelPresenter()) {
      presenter->beginPanel(window, request, *picker, done);
    } else {
      beginPlainPanel(window, request, done);
    }
  }

  void ended(long response) {
    // For the plain panel this is the second finish and changes nothing, as /b/Home.varnia is
    // already absolute and has its type. With the panel's own presenter it is the first, turning
    // /b/Home into /b/Home.varnia before the existence check below looks at the name.
    if (request.finish(response) != kPanelOKResponse) return complete(std::nullopt);
    NewRepositorySettings settings;
    settings.path = request.path();
    settings.correctionCodeLevel = picker->configurationIndex();
    if (itemExists(settings.path)) {
      if (!NewRepositoryPanel::confirmReplacingItemAtPath(settings.path)) return again(settings.path);
      settings.replaceConfirmed = true;
    }
    if (!volumeAllows(settings.path)) return;  // the user cancelled: no callback
    complete(settings);
  }

  // Back to the panel, at the place and name the user chose.
  void again(const std::string& path) {
    // The picker is not reset on this way back, so a level of 12 chosen before is still set when
    // the panel reappears.
    std::filesystem::path chosen(path);
    request.directory = chosen.parent_path().string();
    request.nameFieldStringValue = chosen.filename().string();
    begin();
  }

  static bool volumeAllows(const std::string& path) {
    // The archive itself need not exist yet, so its volume is looked up through the folder that
    // will hold it.
    std::string folder = std::filesystem::path(path).parent_path().string();
    WBVolumeInfoRef volume;
    try {
      volume = WBVolumeInfo::volumeInfoForPath(folder);
    } catch (const std::exception&) {
      return true;  // the create command reports a place it cannot use
    }
    return NewRepositoryPanel::sizeLimitAlertForVolume(*volume);
  }

  void complete(std::optional<NewRepositorySettings> settings) {
    if (completion) completion(std::move(settings));
    // Dropping the completion releases what it captured and makes a further call do nothing.
    completion = nullptr;
  }
};

}  // namespace

void setNewRepositoryPanelPresenter(std::shared_ptr<NewRepositoryPanelPresenter> presenter) {
  std::lock_guard lock(gPresenterMutex);
  gPresenter = std::move(presenter);
}

std::shared_ptr<NewRepositoryPanelPresenter> newRepositoryPanelPresenter() {
  std::lock_guard lock(gPresenterMutex);
  // The returned copy keeps the presenter alive for the caller even if another one is set
  // meanwhile.
  return gPresenter;
}

PanelRequest NewRepositoryPanel::panelRequest(const std::string& title, const std::string& name,
                                              const std::string& directory) {
  PanelRequest request = PanelRequest::savePanel();
  request.title = title.empty() ? "New Archive" : title;
  request.allowedFileTypes = {kRepositoryFileType};
  request.extensionHidden = true;
  request.prompt = "Create";
  request.nameFieldLabel = "Archive:";
  request.nameFieldStringValue = name;
  request.directory = directory;
  return request;
}

void NewRepositoryPanel::newArchivePrompt(AlertWindow window, const std::string& title, const std::string& name,
                                          const std::string& directory, Completion completion) {
  auto run = std::make_shared<PanelRun>();
  run->window = window;
  run->request = panelRequest(title, name, directory);
  run->picker->setVersion(0);
  run->picker->setConfigurationIndex(0);
  run->completion = std::move(completion);
  run->begin();
}

bool NewRepositoryPanel::sizeLimitAlertForVolume(const WBVolumeInfo& volume) {
  return sizeLimitAlert(volume.maxFileSize(), volume.totalBytes());
}

bool NewRepositoryPanel::sizeLimitAlert(uint64_t maxFileSize, uint64_t totalBytes) {
  // A limit of 0 counts as none. A limit of 100 GiB on a 100 GiB volume passes without a question,
  // while 4 GiB - 1 on the same volume asks.
  if (maxFileSize == 0 || maxFileSize >= totalBytes) return true;
  AlertRequest alert = sizeLimitAlertRequest(maxFileSize);
  // Only the second button, Cancel, stops the creation; another response goes on.
  return alert.runModal() != kAlertSecondButtonReturn;
}

AlertRequest NewRepositoryPanel::sizeLimitAlertRequest(uint64_t maxFileSize) {
  AlertRequest alert;
  alert.messageText = "Volume File Size Limit";
  alert.informativeText = "This archive is being created on a volume that does not support files larger than " +
                          stringWithReadableSize(maxFileSize) +
                          ". Archives on this volume will be constrained to that size.";
  alert.addButton("Create Archive").addButton("Cancel");
  return alert;
}

bool NewRepositoryPanel::confirmReplacingItemAtPath(const std::string& path) {
  AlertRequest alert = replaceAlertRequest(path);
  // The second button is Replace here, so the comparison is the reverse of the size alert's:
  // another response means no.
  return alert.runModal() == kAlertSecondButtonReturn;
}

AlertRequest NewRepositoryPanel::replaceAlertRequest(const std::string& path) {
  std::filesystem::path item(path);
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = "\u201C" + item.filename().string() + "\u201D already exists. Do you want to replace it?";
  alert.informativeText = "An item with the same name already exists in \u201C" + item.parent_path().string() +
                          "\u201D. Replacing it deletes it and everything it holds.";
  // The safe answer is the default one.
  alert.addButton("Cancel").addButton("Replace");
  return alert;
}

}  // namespace kavrell
