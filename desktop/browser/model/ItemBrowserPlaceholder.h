// ItemBrowserPlaceholder: the single "Collating…" child a container shows while its
// children take longer to load than it waits. Made by its container on the main thread.
#pragma once

#include <memory>

#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {

class ItemBrowserPlaceholder : public ItemBrowserNode {
 public:
  static constexpr const char* kDisplayName = "Collating…";

  static std::shared_ptr<ItemBrowserPlaceholder> make(const std::shared_ptr<ItemBrowserContainer>& container);
  // Use make; public for std::make_shared.
  ItemBrowserPlaceholder(const std::shared_ptr<ItemBrowserContainer>& container);
  std::string className() const override { return "ItemBrowserPlaceholder"; }

  // The container's item, then an empty name, then 0.
  const FullyQualifiedIdentifierRef& fakeIdentifier() const { return fakeIdentifier_; }
  FullyQualifiedIdentifierRef dataItemIdentifier() override { return fakeIdentifier_; }
  bool isFile() const override { return true; }
  bool isPlaceholder() const override { return true; }
  std::string name() const override { return std::string(); }
  std::string kind() const override { return std::string(); }
  std::string displayName() const override { return kDisplayName; }
  std::string displayPath() const override { return ".."; }
  std::optional<PlistDate> captureDate() const override { return std::nullopt; }
  int64_t aggregateSize() const override { return -1; }
  std::optional<std::string> dragType() const override { return std::nullopt; }
  int32_t iconPackageNumber() const override { return kGenericFolderIcon; }
  // The generic folder icon, at once.
  IconPackage::Ref expedientIconPackage() override;
  void evaluateSearchState() override { setSearchState(kNotSearching); }

 private:
  FullyQualifiedIdentifierRef fakeIdentifier_;
};

}  // namespace kavrell
