// LayerReconstruction: rebuilds an archive's layers from the records of its data file
// alone, for the diagnostic commands to compare with the layer index (or write back).
// The scan notes every session, folder, file and list record it meets; build() then
// makes, in session order, each layer's folder tree (the folder records placed under
// their owners and volumes) and the set of every record the layer refers to (its
// session record, its folder records and what they refer to, the files new in it with
// their lists and data). While building it checks each folder against the layers before
// it: a file new in this layer must not belong to an earlier one ("cross-layer file
// reference"), and the files and folders it carries over must ("missing inherited file
// reference", "missing inherited directory reference"); a folder whose place in the
// tree is taken already goes to the duplicate hook. A folder whose recorded size differs
// from the sum of what it holds is only logged ("Incorrect browser sizes").
//
// Folder records of a session whose session record was never met are kept aside (no
// layer is made for them): the caller reports them.
//
// Threads: used on one thread (the command's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"

namespace kavrell {

class BigPackageSet;
class DirectoryIdentifier;
class DirectoryPackage;
class FilePackage;
class LayerContainerNode;
class LayerSession;
class ListPackage;
class PackageSource;
class SessionPackage;

class LayerReconstruction {
 public:
  struct Layer {
    uint32_t sessionNumber = 0;
    std::shared_ptr<SessionPackage> record;
    std::shared_ptr<LayerSession> layer;          // its tree: every folder at its path
    // The same folders laid out relative to each volume's shallowest folder, which then
    // stands for the volume (the layout of a layer whose capture was pointed at a folder
    // and took it for the volume's top).
    std::shared_ptr<LayerSession> relativeLayer;
    std::shared_ptr<BigPackageSet> references;    // every record the layer refers to
  };
  // Called for a folder record whose place in the layer's tree is taken already; the
  // folder is left out of the tree when the hook returns.
  using DuplicateHook = std::function<void(const DirectoryPackage& folder)>;

  explicit LayerReconstruction(std::shared_ptr<PackageSource> source);
  ~LayerReconstruction();

  // ---- During the scan, in file order ----
  void noteSession(const SessionPackage& record);
  void noteDirectory(const DirectoryPackage& record);
  void noteFile(const FilePackage& record);
  // The same with the record's references collected beforehand (referencesOfFile).
  void noteFile(const FilePackage& record, std::vector<uint32_t> references);
  // What a file record names, as noteFile keeps it; any thread may collect it.
  static std::vector<uint32_t> referencesOfFile(const FilePackage& record);
  void noteList(const ListPackage& record);

  // ---- After the scan ----
  // Builds every layer that has a session record, oldest first; the checkpoint runs
  // before each folder record is read. Raises the first cross-layer problem.
  void build(const std::function<void()>& checkpoint, const DuplicateHook& duplicate);
  const std::vector<Layer>& layers() const { return layers_; }
  uint64_t directoryCount() const { return directoryCount_; }

 private:
  void buildLayer(Layer& layer, const BigPackageSet& inherited, const std::function<void()>& checkpoint,
                  const DuplicateHook& duplicate);
  // Per volume, the components of the layer's shallowest folder.
  static std::map<std::string, std::vector<std::string>> capturedTops(
      const std::vector<std::shared_ptr<DirectoryPackage>>& folders);
  // The folder's place in the layer's tree: its identifier with its volume's top removed.
  static std::shared_ptr<DirectoryIdentifier> placeInTree(
      const DirectoryIdentifier& identifier, const std::map<std::string, std::vector<std::string>>& tops);
  // Folder sizes: each folder's recorded aggregate size against the sum of what it holds
  // (its files, the folders it carries over whole, its subfolders); a difference is
  // logged once per run ("Incorrect browser sizes") and the recomputed size kept for
  // the later layers.
  void noteFolderSizes(const DirectoryPackage& folder);
  int64_t aggregateSizeOfNode(const std::shared_ptr<LayerContainerNode>& node);
  int64_t inheritedSizeOf(uint32_t folder) const;
  static void checkInheritance(const DirectoryPackage& folder, const BigPackageSet& inherited);
  // Adds the references of a record noted by the scan, following lists into their entries.
  void addReferencesOf(uint32_t number, BigPackageSet& set) const;
  // The owner a folder of the session names by its serial number: the latest layer up to
  // the session that knows the owner, else the first later one, else "Anonymous".
  ClientIdentifierRef ownerFor(uint32_t sessionNumber, uint32_t serialNumber) const;

  std::shared_ptr<PackageSource> source_;
  std::map<uint32_t, uint32_t> sessionRecords_;                  // session number -> record
  std::map<uint32_t, std::vector<uint32_t>> directories_;        // session number -> folder records
  std::unordered_map<uint32_t, std::vector<uint32_t>> itemReferences_;  // file or list -> what it names
  std::vector<Layer> layers_;
  uint64_t directoryCount_ = 0;
  std::unordered_map<uint32_t, int64_t> fileSizes_;  // files not deleted -> aggregate size
  // The layer being built: folder -> size of what it holds directly; recorded sizes;
  // deleted folders.
  std::unordered_map<uint32_t, int64_t> immediateSizes_;
  std::unordered_map<uint32_t, int64_t> recordedSizes_;
  std::unordered_map<uint32_t, bool> deletedFolders_;
  // Per earlier layer, oldest first: folder -> its size (recomputed where it differed).
  std::vector<std::unordered_map<uint32_t, int64_t>> layerFolderSizes_;
  uint64_t incorrectFolderSizes_ = 0;

 public:
  uint64_t incorrectFolderSizeCount() const { return incorrectFolderSizes_; }
};

}  // namespace kavrell
