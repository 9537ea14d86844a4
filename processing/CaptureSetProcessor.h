// CaptureSetProcessor: a capture of chosen items of a volume. At the root it holds the
// path of every chosen item as a list of names; it descends only along those paths,
// hands every chosen folder to an ordinary capture processor, captures every chosen
// file, and writes transparent records for the folders it only passes through, so
// that their other contents are inherited from earlier layers. Folder preferences
// that make a capture ignore changes are not applied, and the folders on the way always
// report their items.
//
// A chosen item the filter refuses is not captured; the run's log names it once under
// "Items not captured because they were in excluded items". A chosen item missing on
// disk is simply never met.
//
// Ownership and threads: as CaptureProcessor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/WBPath.h"
#include "processing/CaptureProcessor.h"

namespace kavrell {

class CaptureSetProcessor : public CaptureProcessor {
 public:
  // Names leading from a processor's folder to a chosen item; the first is that of an
  // item directly in the folder.
  using Components = std::vector<std::string>;

  // The root of a capture of `targets`: each chosen item becomes the names leading to
  // it from this folder (from the live volume's mount point when the context reads a
  // snapshot of it). Items outside the folder, the folder itself and repeated items
  // give no entry.
  CaptureSetProcessor(std::shared_ptr<WBDirectory> directory, std::shared_ptr<CaptureContext> context,
                      const std::vector<WBPathRef>& targets);
  // A folder on the way to chosen items, with the names that lead on from it.
  CaptureSetProcessor(std::shared_ptr<WBDirectory> directory, const CaptureProcessor::Ref& parent,
                      std::vector<Components> components);

  const std::vector<Components>& captureComponents() const { return captureComponents_; }

  bool ignoreIgnorePreferences() const override { return true; }
  bool forceTransparent() const override { return true; }
  bool forceCapture() const override { return false; }

  void beginProcess() override;
  void processFile(const WBFileInfo::Ref& item) override;
  CatalogProcessor::Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  void filteredFile(const WBFileInfo::Ref& item) override;
  void filteredSubdirectory(const std::shared_ptr<WBDirectory>& directory) override;
  // Logs that a chosen item was not captured because the filter refused it (or the
  // folder `excludedFrom`, when given, that holds it).
  void logCaptureItem(const WBFileInfo::Ref& item, const std::shared_ptr<WBFileInfo>& excludedFrom);

 private:
  std::vector<Components> captureComponents_;
};

}  // namespace kavrell
