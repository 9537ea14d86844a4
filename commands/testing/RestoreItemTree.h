// A small item tree for the tests of item identifier lists, built in memory the way a
// composite of layers presents it: owners, their volumes, folders and the file entries
// of folders. Call registerLayerCatalog() before building one (file entries are read
// from records).
//
//   owner "alice" (serial 12)
//     volume "Data" (UUID kDataUUID, upper case)
//       Users            files: readme.txt
//         ann            files: notes.txt
//           deep
//       etc              files: hosts
//     volume "Backup"    (only with twoVolumes)
//       Users
//   owner "bob" (serial 7) (only with twoOwners)
//     volume "Home"
//       docs
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell::testing {

inline constexpr const char* kDataUUID = "6F1C2E44-ABCD-4EF0-8000-00000000000A";

// Folder details that also say how large the folder's contents are (or that they do not
// know it).
class SizedDetails : public ScriptedDetails {
 public:
  bool knowsAggregateSize() override { return size.has_value(); }
  int64_t aggregateSize() override { return size.value_or(0); }
  std::optional<int64_t> size;
};

inline std::shared_ptr<LayerDirectoryNode> treeFolder(const LayerContainerNodeRef& parent, const std::string& name,
                                                      const std::vector<std::string>& files = {},
                                                      std::optional<int64_t> size = std::nullopt) {
  static uint32_t nextRecord = 100;
  auto folder = LayerDirectoryNode::makeWithPackageNumber(0, name);
  auto details = std::make_shared<SizedDetails>();
  details->itemName = name;
  details->size = size;
  if (!files.empty()) {
    LayerNodeArray entries;
    for (const auto& file : files) entries.push_back(LayerFileInfo::make(fileRecord(file, nextRecord++), folder));
    details->files = LayerSubnodeList::listWithNodes(std::move(entries));
  }
  folder->setDetails(details);
  parent->addNode(folder);
  return folder;
}

inline VolumeIdentifierRef treeVolume(const std::string& name, const std::string& uuid) {
  VolumeIdentifier::Fields fields;
  fields.name = name;
  fields.uuid = uuid;
  fields.size = 4096;
  // A known creation date, so that the identity is never taken for a mounted volume.
  fields.createDate = UTCDateTime{0, 0x12345678, 0};
  return std::make_shared<const VolumeIdentifier>(fields);
}

inline std::shared_ptr<LayerRoot> restoreItemTree(bool twoVolumes = false, bool twoOwners = false) {
  auto root = LayerRoot::make();
  auto alice = root->nodeForClient(ClientIdentifier::make("alice", 12), true);
  auto data = alice->nodeForVolumeID(treeVolume("Data", kDataUUID), true);
  auto users = treeFolder(data, "Users", {"readme.txt"}, 300);
  auto ann = treeFolder(users, "ann", {"notes.txt"}, 200);
  treeFolder(ann, "deep", {}, 0);
  treeFolder(data, "etc", {"hosts"});
  if (twoVolumes) {
    auto backup = alice->nodeForVolumeID(treeVolume("Backup", "6F1C2E44-ABCD-4EF0-8000-00000000000B"), true);
    treeFolder(backup, "Users");
  }
  if (twoOwners) {
    auto bob = root->nodeForClient(ClientIdentifier::make("bob", 7), true);
    auto home = bob->nodeForVolumeID(treeVolume("Home", "6F1C2E44-ABCD-4EF0-8000-00000000000C"), true);
    treeFolder(home, "docs");
  }
  return root;
}

}  // namespace kavrell::testing
