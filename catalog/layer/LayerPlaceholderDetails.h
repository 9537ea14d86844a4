// LayerPlaceholderDetails: details that stand for resolved details not yet read. The
// queries about what the item is (name, metadata, icon, capture date, transparency,
// files, package number) are forwarded to the owner's resolved details, so the first
// such question replaces the placeholder in its node; later questions go there directly.
// The other queries answer as the base class. A placeholder whose owner is gone answers
// null, 0 or no.
//
// The owner (the node that holds these details) is held weakly. Immutable; may be
// shared between threads.
#pragma once

#include <memory>

#include "catalog/layer/LayerDetails.h"

namespace kavrell {

class LayerPlaceholderDetails : public LayerDetails {
 public:
  explicit LayerPlaceholderDetails(const std::shared_ptr<LayerContainerNode>& owner);

  std::string className() const override { return "LayerPlaceholderDetails"; }
  bool isResolved() const override { return false; }
  // Null here: each kind resolves in its own way.
  LayerDetailsRef resolve() override;

  std::optional<std::string> name() override;
  std::shared_ptr<Metadata> metadata() override;
  uint32_t iconPackageNumber() override;
  std::optional<PlistDate> captureDate() override;
  bool isTransparent() override;
  bool hasFiles() override;
  uint32_t sourcePackageNumber() override;
  std::shared_ptr<LayerSubnodeList> fileList() override;

  // Null once the owner is gone.
  std::shared_ptr<LayerContainerNode> owner() const { return owner_.lock(); }

 protected:
  // The owner's resolved details; null when the owner is gone or cannot resolve to
  // anything but a placeholder.
  LayerDetailsRef ownerResolvedDetails();

 private:
  const std::weak_ptr<LayerContainerNode> owner_;
};

}  // namespace kavrell
