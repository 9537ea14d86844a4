// Helpers of the restore tests: captured folder trees built in memory from folders on
// disk (each folder a node whose details hold the folder's metadata as a capture reads
// it; files are left to the tests that capture into an archive) and a context without an
// archive.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/WBDirectory.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataCapture.h"
#include "platform/testing/TestSupport.h"
#include "processing/RestoreContext.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell::testing {

// Resolved details of a hand-built captured folder.
class FolderDetails : public LayerDetails {
 public:
  std::string className() const override { return "FolderDetails"; }
  std::optional<std::string> name() override { return itemName; }
  std::shared_ptr<Metadata> metadata() override { return itemMetadata; }
  bool isTransparent() override { return transparent; }
  bool excluded() override { return isExcluded; }
  bool isDeleted() override { return deleted; }
  bool hasFiles() override { return files != nullptr; }
  std::shared_ptr<LayerSubnodeList> fileList() override { return files; }

  std::optional<std::string> itemName;
  std::shared_ptr<Metadata> itemMetadata;
  bool transparent = false;
  bool isExcluded = false;
  bool deleted = false;
  std::shared_ptr<LayerSubnodeList> files;
};

// A captured folder node named `name` with the metadata of the folder at `path` (none
// when path is empty).
inline std::shared_ptr<LayerDirectoryNode> capturedFolder(const std::string& name, const std::string& path = {}) {
  auto details = std::make_shared<FolderDetails>();
  details->itemName = name;
  if (!path.empty()) details->itemMetadata = metadataWithFSObject(*WBFileInfo::infoForPath(path));
  auto node = LayerDirectoryNode::makeWithPackageNumber(0);
  node->setDetails(details);
  return node;
}

inline std::shared_ptr<FolderDetails> folderDetailsOf(const LayerContainerNodeRef& node) {
  return std::dynamic_pointer_cast<FolderDetails>(node->details());
}

// The captured tree of the folder at `path` (the top node named `name`): every
// subfolder, each with its own metadata, in name order.
inline std::shared_ptr<LayerDirectoryNode> capturedTree(const std::string& path, const std::string& name) {
  auto top = capturedFolder(name, path);
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) top->addNode(capturedTree(folder.string(), folder.filename().string()));
  return top;
}

// The captured subnode of `node` reached by the names of `path` ("a/b").
inline LayerContainerNodeRef capturedNodeAt(LayerContainerNodeRef node, const std::string& path) {
  std::string rest = path;
  while (node && !rest.empty()) {
    auto slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    node = std::dynamic_pointer_cast<LayerContainerNode>(node->subnodes()->nodeMatchingName(name));
  }
  return node;
}

inline mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline int64_t modifiedNanos(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// A restore context with statistics and a status reporter, for a walk without an
// archive (a hand-built tree holds no data records).
inline std::shared_ptr<RestoreContext> contextWithoutArchive(const std::shared_ptr<ProcessDelegate>& command) {
  auto context = std::make_shared<RestoreContext>(command, nullptr);
  context->startStats();
  context->createStatusReporters();
  return context;
}

}  // namespace kavrell::testing
