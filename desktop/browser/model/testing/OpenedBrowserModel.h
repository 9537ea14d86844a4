// OpenedBrowserModel: a browser data model opened over an archive on disk, as an archive
// window holds it, with the helpers the model's own tests use to walk it: waiting loads
// (tests never race the half-second wait), finding a container by the captured folder's
// real path, and the visible children's names. Closes the model and the archive when it
// goes. Test support; the test's thread stands for the main thread (it drains the main
// queue by hand).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerRoot.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "platform/Dispatch.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

// Long enough for any load on a busy machine; the tests never mean to see the placeholder
// unless they hold the composite lock.
inline constexpr std::chrono::nanoseconds kPatientWait = std::chrono::seconds(120);

class OpenedBrowserModel {
 public:
  explicit OpenedBrowserModel(const std::string& archivePath,
                              std::shared_ptr<RepositoryViewCriteria> criteria = nullptr)
      : model(BrowserDataModel::make(std::move(criteria))) {
    registerLayerCatalog();
    archive = openArchiveForBrowsing(archivePath);
    model->didOpenRepository(archive);
  }
  ~OpenedBrowserModel() { close(); }
  OpenedBrowserModel(const OpenedBrowserModel&) = delete;
  OpenedBrowserModel& operator=(const OpenedBrowserModel&) = delete;

  void close() {
    if (!archive) return;
    model->willCloseRepository();
    archive->close();
    archive.reset();
    drainMainQueue();
  }

  // The loaded, visible children of a container.
  static std::vector<ItemBrowserNode::Ref> children(const std::shared_ptr<ItemBrowserContainer>& container) {
    container->loadChildrenWaiting(kPatientWait);
    return container->loadedChildNodes();
  }
  static std::vector<std::string> names(const std::shared_ptr<ItemBrowserContainer>& container) {
    std::vector<std::string> names;
    for (const auto& child : children(container)) names.push_back(child->displayName());
    return names;
  }
  static ItemBrowserNode::Ref child(const std::shared_ptr<ItemBrowserContainer>& container, const std::string& name) {
    for (const auto& node : children(container))
      if (node->displayName() == name) return node;
    return nullptr;
  }

  // The container of an absolute path below the composite's top: the owner and the
  // volume, then the path's names that the composite holds (the names of the volume's
  // own mount point are skipped). nullptr when the path leads nowhere.
  std::shared_ptr<ItemBrowserContainer> containerAt(const std::string& path) const {
    auto node = std::dynamic_pointer_cast<ItemBrowserContainer>(ItemBrowserNode::browserNodeForLayerNode(
        model->compositeNode(), nullptr, model));
    for (int level = 0; level < 2 && node; ++level) {  // owner, volume
      auto kids = children(node);
      node = kids.empty() ? nullptr : std::dynamic_pointer_cast<ItemBrowserContainer>(kids.front());
    }
    for (const auto& part : std::filesystem::path(path)) {
      if (!node || part == "/") continue;
      if (auto next = std::dynamic_pointer_cast<ItemBrowserContainer>(child(node, part.string()))) node = next;
    }
    return node && node->name() == std::filesystem::path(path).filename().string() ? node : nullptr;
  }

  std::shared_ptr<BrowserDataModel> model;
  RepositoryPackage::Ref archive;
};

}  // namespace kavrell::testing
