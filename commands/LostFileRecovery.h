// LostFileRecovery: gathers the file records that no layer of a repaired archive refers
// to any more (their folder records were lost or erased) into one new layer, owned by
// "Unknown" (serial number 0xFFFFFFFE) on a volume named "Recovered". The files are laid
// out in generated folders of at most 300 names: more names are split into the numbered
// sub-folders 0 to 9 (60, 600, 6,000 ... names each), and files sharing one name go
// each into a folder of its own, numbered by digits (x/0 ... x/9, then x/0/0 ...).
//
// The new layer's folder records and session record are written through the archive's
// package sink; the layer itself is handed back for the caller to add to the layer index
// and to compute its references. Nothing is written when no file is lost.
//
// Threads: used on one thread (the command's); the checkpoint may raise to cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/SessionIdentifier.h"

namespace kavrell {

class CommandStatus;
class DirectoryIdentifier;
class LayerSession;
class PackageIndex;
class RepositoryPackage;
class VolumeIdentifier;

class LostFileRecovery {
 public:
  static constexpr const char* kVolumeName = "Recovered";
  static constexpr const char* kOwnerName = "Unknown";
  static constexpr uint32_t kOwnerSerialNumber = 0xFFFFFFFE;
  static constexpr size_t kNamesPerFolder = 300;

  LostFileRecovery(std::shared_ptr<RepositoryPackage> archive, std::function<void()> checkpoint,
                   std::shared_ptr<CommandStatus> status);

  // The layer of the lost files, its session record written, or null when every file
  // record belongs to one of the layers.
  std::shared_ptr<LayerSession> recover(const std::vector<std::shared_ptr<LayerSession>>& layers);
  // The file records of the index that none of the layers refers to, in number order;
  // `visit` sees every file record on the way.
  static std::vector<uint32_t> filesReachedByNoLayer(const std::shared_ptr<PackageIndex>& index,
                                                     const std::vector<std::shared_ptr<LayerSession>>& layers,
                                                     const std::function<void(uint32_t)>& visit = {});
  // Every file record found lost, in number order.
  const std::vector<uint32_t>& lostFileNumbers() const { return lostNumbers_; }

 private:
  void collectLostFiles(const std::vector<std::shared_ptr<LayerSession>>& layers);
  void buildLayer();
  uint64_t createDirectoryWithKeys(const std::vector<std::string>& folder, const std::vector<std::string>& names);
  uint64_t createDirectoryForFiles(const std::vector<std::string>& folder, const std::vector<uint32_t>& files,
                                   const std::string& name);
  uint64_t createDirectoryWithFiles(const std::vector<std::string>& folder, const std::vector<uint32_t>& files,
                                    uint64_t subDirectorySize);

  std::shared_ptr<RepositoryPackage> archive_;
  std::function<void()> checkpoint_;
  std::shared_ptr<CommandStatus> status_;

  // Name -> the lost files of that name, in the order met.
  std::map<std::string, std::vector<uint32_t>> lostFiles_;
  std::map<uint32_t, uint64_t> lostFileSizes_;
  std::vector<uint32_t> lostNumbers_;
  uint64_t totalSize_ = 0;
  SessionIdentifier sessionID_;
  ClientIdentifierRef owner_;
  std::shared_ptr<VolumeIdentifier> volume_;
  std::shared_ptr<LayerSession> layer_;
};

}  // namespace kavrell
