// VolumeChooserController: a window-modal list of the mounted volumes a user browses,
// sorted by name, from which one is chosen. The list follows mounts and unmounts
// while it is shown. The confirming button carries the caller's label and answers
// the selected volume; Cancel (or Escape) answers none. GUI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace kavrell {

class MountWatcher;
class WBVolumeInfo;

class VolumeChooserController : public QDialog {
  Q_OBJECT

 public:
  using Volumes = std::vector<std::shared_ptr<WBVolumeInfo>>;

  // volumes lists the browsable volumes (WBVolumeInfo::browsableVolumes by default).
  explicit VolumeChooserController(QWidget* window, std::function<Volumes()> volumes = {});
  ~VolumeChooserController() override;

  void setMessageText(const std::string& text);
  void setButtonLabel(const std::string& label);
  // Shows the chooser; handler hears the chosen volume, or none when cancelled.
  void beginChooser(std::function<void(std::shared_ptr<WBVolumeInfo>)> handler);
  // Reads the volumes again (a mount or unmount), keeping the selection when it remains.
  void volumeListChanged();

  std::shared_ptr<WBVolumeInfo> selectedVolume() const;
  QListWidget* volumeList() const { return list_; }
  QLabel* messageLabel() const { return message_; }
  QPushButton* confirmButton() const { return confirm_; }

 private:
  std::function<Volumes()> volumesSource_;
  Volumes volumes_;  // in the order of the list's rows
  QLabel* message_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* confirm_ = nullptr;
  std::unique_ptr<MountWatcher> watcher_;
  std::function<void(std::shared_ptr<WBVolumeInfo>)> handler_;
};

}  // namespace kavrell
