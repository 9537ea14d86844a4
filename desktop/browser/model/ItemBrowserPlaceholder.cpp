#include "desktop/browser/model/ItemBrowserPlaceholder.h"

#include "desktop/browser/model/ItemBrowserContainer.h"

namespace kavrell {

std::shared_ptr<ItemBrowserPlaceholder> ItemBrowserPlaceholder::make(const std::shared_ptr<ItemBrowserContainer>& container) {
  return std::make_shared<ItemBrowserPlaceholder>(container);
}

ItemBrowserPlaceholder::ItemBrowserPlaceholder(const std::shared_ptr<ItemBrowserContainer>& container)
    : ItemBrowserNode(container->layerNode(), container, container->dataModel()) {
  auto like = container->likeItemIdentifier();
  // A root has no identifier of its own: the placeholder's chain starts at its name.
  auto named = like ? like->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue(std::string()))
                    : FullyQualifiedIdentifier::make(PlistValue(std::string()));
  // The result lies two steps below the container: an identifier of length 3 gives one of length
  // 5, and a root without one gives length 2.
  fakeIdentifier_ = named->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue(uint64_t(0)));
}

// Built on the first call and then shared by every placeholder; the static's initialization runs
// once even when threads race.
IconPackage::Ref ItemBrowserPlaceholder::expedientIconPackage() {
  static const IconPackage::Ref folder = [] {
    auto icon = std::make_shared<IconPackage>(static_cast<uint32_t>(kGenericFolderIcon));
    icon->loadFromPackageSource(nullptr);
    return icon;
  }();
  return folder;
}

}  // namespace kavrell
