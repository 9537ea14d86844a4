// PrototypeLayerNode: a node made only to be compared in list look-ups (by name and
// package number); never put in a tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog/layer/LayerNode.h"

namespace kavrell {

class PrototypeLayerNode : public LayerNode {
 public:
  PrototypeLayerNode(std::optional<std::string> searchName, uint32_t searchPackageNumber)
      : searchName_(std::move(searchName)), searchPackageNumber_(searchPackageNumber) {}
  static std::shared_ptr<PrototypeLayerNode> make(std::optional<std::string> searchName, uint32_t searchPackageNumber) {
    return std::make_shared<PrototypeLayerNode>(std::move(searchName), searchPackageNumber);
  }
  std::string className() const override { return "PrototypeLayerNode"; }

  std::optional<std::string> name() override { return searchName_; }
  uint32_t packageNumber() override { return searchPackageNumber_; }

 private:
  std::optional<std::string> searchName_;
  uint32_t searchPackageNumber_ = 0;
};

}  // namespace kavrell
