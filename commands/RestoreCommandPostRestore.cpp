// The system steps after a restore or a recall: the library cache of the restored tree
// is rebuilt when the restored items hold a folder its loader searches, with the HOST's
// cache tool (never a program of the restored volume), and only as root. The design's
// other step, marking a restored system folder as the one to start from, has no
// counterpart here: it is logged and skipped.
#include <sys/stat.h>
#include <unistd.h>

#include "commands/RestoreCommand.h"
#include "status/CommandStatus.h"
#include "status/CommandStatusMonitoring.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBCachedPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/ChildProcess.h"
#include "platform/LoaderConfiguration.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerNode.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The live item a node names: the captured volume, where it is mounted, and the node's
// folders and name below its root; none when the volume is not online or a name could
// leave its folder.
std::optional<std::string> liveItemPath(const std::shared_ptr<LayerNode>& node) {
  auto identifier = node ? node->fullyQualifiedIdentifier() : nullptr;
  auto directory = identifier ? identifier->directoryIdentifier() : nullptr;
  if (!directory || !directory->volumeID()) return std::nullopt;
  auto volume = directory->volumeID()->closestOnlineVolume();
  if (!volume) return std::nullopt;
  std::string path = volume->path();
  for (uint64_t index = 1; index < directory->count(); ++index) {
    const std::string name = directory->componentAtIndex(index);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    path += (path.back() == '/' ? "" : "/") + name;
  }
  return path;
}

bool isPersistentObject(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

}  // namespace

void RestoreCommand::postRestoreInPaths(const std::vector<std::string>& paths) {
  updateDylibsInPaths(paths);
  blessSystemInPaths(paths);
}

void RestoreCommand::postRestoreInItems(const std::vector<LayerNodeRef>& nodes) {
  std::vector<std::string> paths;
  for (const auto& node : nodes) {
    try {
      if (auto path = liveItemPath(node); path && isPersistentObject(*path)) paths.push_back(*path);
    } catch (const KLException& e) {
      Logr::log(kLogDebug, LogLine(), e);  // an item whose volume cannot be found has nothing to update
    }
  }
  postRestoreInPaths(paths);
}

void RestoreCommand::updateDylibsInPaths(const std::vector<std::string>& paths) {
  if (paths.empty() || !Process::isRunningAsRoot()) return;
  if (!WBCachedPreferences::sharedPreferences()->boolForKey(kOptimizeSystemDylibCacheKey, kClientDomain, true)) return;

  WBVolumeInfoRef volume;
  try {
    volume = WBVolumeInfo::volumeInfoForPath(paths.back());
  } catch (const KLException& e) {
    // An item that was skipped (its folder went away) is not there: nothing to update.
    Logr::log(kLogDebug, LogLine(), e);
    return;
  }
  if (!volume) return;
  const std::string root = volume->path();
  const std::string tool = LoaderConfiguration::cacheToolPath();
  if (!isExecutableFile(tool)) {
    Logr::debugFormat("no executable tool at %s", tool.c_str());
    return;
  }
  const auto held = LoaderConfiguration::heldLibraryFolder(root, paths);
  if (!held) return;
  Logr::debugFormat("library folder %s contained in item %s", held->folder.c_str(), held->item.c_str());

  const std::string message = "Optimizing system on volume " + volume->name();
  if (auto monitor = statusMonitor()) {
    if (auto status = monitor->currentStatus()) status->setTaskDescription(message);
  }
  Logr::log(kLogPlain, message);
  Logr::debugFormat("launching %s -r %s", tool.c_str(), root.c_str());
  ChildLaunch launch;
  launch.program = tool;
  launch.arguments = {"-r", root};
  launch.environment = {{"PATH", ChildProcess::kStandardPath}};
  try {
    ChildProcess child(launch);
    child.wait();  // the tool's own report of its exit is all there is; its status is not used
  } catch (const KLException& failure) {
    // A cache that could not be rebuilt never fails the restore.
    Logr::logMessageWithExceptionDetails(kLogCaution, LogLine(), "Could not rebuild the library cache", &failure);
  }
}

void RestoreCommand::blessSystemInPaths(const std::vector<std::string>& paths) {
  if (paths.empty() || !Process::isRunningAsRoot()) return;
  if (!WBCachedPreferences::sharedPreferences()->boolForKey(kBlessSystemVolumeKey, kHelperDomain, true)) return;
  Logr::debugFormat("no system folder to bless on this platform; skipped for %s", paths.back().c_str());
}

}  // namespace kavrell
