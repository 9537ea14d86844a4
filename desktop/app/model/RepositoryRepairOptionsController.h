// RepositoryRepairOptionsController: the repair options sheet of the archive window. The
// user chooses between reindexing the archive, repairing it in place and recovering its
// contents into a new archive, with the options of each; for a recovery the new
// archive's place and redundancy come from the new-archive prompt, shown on the same
// window after the sheet.
//
// A recovery place is refused ("Archive cannot be copied to itself") when it is the
// archive, lies inside it or holds it, however it is spelled (a link, "/./", a trailing
// slash): places are compared by device and inode. An item already at an acceptable
// place is deleted only through the document controller's guarded deletion (never an
// archive open here or held by another process, never through a link); a refusal shows
// "Archive cannot be replaced". After either alert the options come back; the handler
// is called exactly once per start.
//
// The sheet is the process's RepositoryRepairOptionsSheetPresenter (the views install
// the dialog); it edits values() and ends with code 1 (the action button) or 0. The
// archive window keeps one controller: the values persist between uses, except the
// recovery place, which every start drops. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/NewRepositoryPanel.h"
#include "platform/PlistValue.h"

namespace kavrell {

class RepositoryRepairOptionsController;

class RepositoryRepairOptionsSheetPresenter {
 public:
  virtual ~RepositoryRepairOptionsSheetPresenter() = default;
  // Shows the sheet on the window; done gets 1 for the action button, 0 otherwise.
  virtual void beginSheet(AlertWindow window, RepositoryRepairOptionsController& controller,
                          std::function<void(long code)> done) = 0;
};

void setRepositoryRepairOptionsSheetPresenter(std::shared_ptr<RepositoryRepairOptionsSheetPresenter> presenter);
std::shared_ptr<RepositoryRepairOptionsSheetPresenter> repositoryRepairOptionsSheetPresenter();

class RepositoryRepairOptionsController : public std::enable_shared_from_this<RepositoryRepairOptionsController> {
 public:
  static constexpr int kActionReindex = 0;
  static constexpr int kActionRepair = 1;
  static constexpr int kActionRecover = 2;

  static constexpr const char* kCopiedToItselfMessage = "Archive cannot be copied to itself";
  static constexpr const char* kCopiedToItselfInformation =
      "The archive being repaired cannot be copied to itself. Choose a different location for the new archive, or "
      "choose to repair the archive in situ.";
  static constexpr const char* kNotReplacedMessage = "Archive cannot be replaced";
  static constexpr const char* kNotReplacedInformation = "Kavrell was unable to delete the existing archive.";
  static constexpr const char* kRecoveryPromptTitle = "Recovered Archive";
  static constexpr const char* kRecoveredNameSuffix = "-Recovered";

  // What the sheet edits.
  struct Values {
    int repairAction = kActionRepair;  // the selected tab
    bool useAutoRepair = true;
    bool repairLostFiles = false;
    bool repairCorruptFiles = false;
    int repairCorrectionMode = 1;  // 1 to 3
    bool recoverLostFiles = false;
    bool recoverCorruptFiles = false;
    bool ignoreCorrectionData = false;
  };

  struct Hooks {
    // The new-archive prompt (NewRepositoryPanel's by default).
    std::function<void(AlertWindow window, const std::string& title, const std::string& name,
                       const std::string& directory, NewRepositoryPanel::Completion completion)>
        newArchivePrompt;
    // The guarded deletion of an existing item: none once it is gone, else why not.
    std::function<std::optional<std::string>(const std::string& path)> removeExistingItem;
  };

  static std::shared_ptr<RepositoryRepairOptionsController> make(Hooks hooks);
  explicit RepositoryRepairOptionsController(Hooks hooks);

  // Algorithm of the sheet: preset 0 reindex, 1 repair, 2 recover; the archive's complete
  // path. handler gets true to go on with launchRepairCommand, false to give up.
  void beginSheetModal(AlertWindow window, int preset, const std::string& repositoryPath,
                       std::function<void(bool)> handler);

  Values& values() { return values_; }
  const Values& values() const { return values_; }
  // "Reindex", "Repair" or "Recover" for the selected tab.
  std::string repairButtonTitle() const { return repairButtonTitle(values_.repairAction); }
  static std::string repairButtonTitle(int action);
  // The recovery's correction mode: 3 when the correction data is ignored, else 4.
  int recoverCorrectionMode() const { return values_.ignoreCorrectionData ? 3 : 4; }
  // The explanation of an in-place correction mode ("" for another value).
  static std::string correctionText(int mode);

  // The recovery's new archive once chosen.
  const std::optional<std::string>& recoveryPath() const { return recoveryPath_; }
  const std::optional<PlistDictionary>& recoverySettings() const { return recoverySettings_; }

  // Whether a new archive at location would be the archive, lie inside it or hold it.
  static bool locationOverlapsArchive(const std::string& location, const std::string& archivePath);

 private:
  void showSheet();
  void sheetEnded(long code);
  void promptForLocation();
  void locationChosen(const NewRepositorySettings& chosen);
  void refuse(const char* message, const char* information);
  void finish(bool goOn);

  Hooks hooks_;
  Values values_;
  AlertWindow window_ = nullptr;
  std::string repositoryPath_;
  std::function<void(bool)> handler_;
  std::optional<std::string> recoveryPath_;
  std::optional<PlistDictionary> recoverySettings_;
};

}  // namespace kavrell
