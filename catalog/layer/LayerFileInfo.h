// LayerFileInfo: one file of a captured folder, held in the file list of the folder's
// details (files are not nodes of the tree proper). Copies the few fields that browsing
// and restoring need from the file record and keeps the record itself only while the
// process-wide switch keepPackages is on (restore and recall turn it on: they write every
// file from its record; a capture reads back the few records it needs).
//
// Threads: fields are fixed when made, apart from the flags word (setDeleted), which is
// read and changed atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/CalendarDate.h"
#include "catalog/layer/LayerNode.h"

namespace kavrell {

class FilePackage;
class Metadata;

class LayerFileInfo : public LayerNode {
 public:
  // Use make / copy; public for std::make_shared.
  LayerFileInfo() = default;
  // An entry for the file record (all fields zero without one) owned by the folder node.
  static std::shared_ptr<LayerFileInfo> make(const std::shared_ptr<FilePackage>& filePackage,
                                             const LayerContainerNodeRef& folder);
  // The same, keeping the record only when `keepPackage` (whatever the switch says).
  static std::shared_ptr<LayerFileInfo> make(const std::shared_ptr<FilePackage>& filePackage,
                                             const LayerContainerNodeRef& folder, bool keepPackage);
  // A new entry with every field copied (owner and identifier included).
  virtual std::shared_ptr<LayerFileInfo> copy();
  std::string className() const override { return "LayerFileInfo"; }

  // Whether new entries keep their file record (off at start).
  static bool keepPackages();
  static void setKeepPackages(bool keep);

  std::optional<std::string> name() override { return name_; }
  std::optional<std::string> displayName() override;
  uint32_t packageNumber() override { return packageNumber_; }
  const std::shared_ptr<FilePackage>& filePackage() const { return filePackage_; }
  // nullopt when the capture date is unknown (all zero).
  std::optional<PlistDate> captureDate() const;
  const UTCDateTime& captureDateTime() const { return captureDateTime_; }
  uint32_t iconPackageNumber() const { return iconPackageNumber_; }
  uint16_t packageFlags() const { return packageFlags_.load(std::memory_order_relaxed); }
  bool hasPackageFlags(uint16_t mask) const { return (packageFlags() & mask) != 0; }
  bool excluded() override;
  bool isDeleted() override;
  bool wasDeletedByComposite() override;
  const std::shared_ptr<Metadata>& metadata() const { return metaInfo_; }
  int64_t totalLength() const { return totalLength_; }
  std::string debugIdentifier() override;

  // Deleting sets "deleted" and "deleted by compositing" together, unless the entry is
  // deleted already; undeleting is not done.
  bool answersSetDeleted() const override { return true; }
  void setDeleted(bool deleted) override;

 private:
  std::shared_ptr<FilePackage> filePackage_;
  std::optional<std::string> name_;
  uint32_t packageNumber_ = 0;
  std::atomic<uint16_t> packageFlags_{0};
  std::shared_ptr<Metadata> metaInfo_;
  UTCDateTime captureDateTime_;
  int64_t totalLength_ = 0;
  uint32_t iconPackageNumber_ = 0;
};

}  // namespace kavrell
