// Helpers shared by the tests of layer nodes: file records made as a capture writes
// them and read back, and details whose answers and resolution a test sets.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/CalendarDate.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell::testing {

// A file record written with these fields and read back (call registerLayerCatalog
// first).
inline std::shared_ptr<FilePackage> fileRecord(const std::string& name, uint32_t number, uint16_t flags = 0,
                                               const UTCDateTime& captured = UTCDateTime{0, 0xE1234567, 0x8000}) {
  auto file = std::make_shared<NewFilePackage>(std::make_shared<MemorySink>());
  file->setNumber(number);
  file->setName(name);
  file->setCaptureDate(newCFDateWithUTCDateTime(captured));
  file->setIconPackageNumber(0xFFFFFF02);
  file->setFlags(flags);
  file->setUncompressedSize(1234);
  return std::dynamic_pointer_cast<FilePackage>(decode(contentOf(*file->theEnvelopePlease())));
}

// A volume identity that matches only itself and its copies: a name and a UUID made
// from the serial (name-only identities of equal size all match one another).
inline VolumeIdentifierRef volumeWithUUID(const std::string& name, unsigned serial) {
  VolumeIdentifier::Fields fields;
  fields.name = name;
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "6F1C2E44-0000-4000-8000-%012X", serial);
  fields.uuid = uuid;
  fields.size = 1000 + serial;
  return std::make_shared<const VolumeIdentifier>(fields);
}

// Details whose answers a test sets. Unresolved ones resolve through `resolver` (which
// may raise) and count the resolutions.
class ScriptedDetails : public LayerDetails {
 public:
  std::string className() const override { return "ScriptedDetails"; }
  bool isResolved() const override { return resolved; }
  LayerDetailsRef resolve() override {
    ++resolutions;
    return resolver();
  }
  LayerDetailsRef placeholderForContainerNode(const std::shared_ptr<LayerContainerNode>& node) override {
    return folded ? folded : LayerDetails::placeholderForContainerNode(node);
  }
  bool packageNumberCanMutate() const override { return canMutate; }
  std::optional<std::string> name() override { return itemName; }
  bool isTransparent() override { return transparent; }
  bool hasFiles() override { return files != nullptr; }
  uint32_t sourcePackageNumber() override { return number; }
  std::shared_ptr<LayerSubnodeList> fileList() override { return files; }

  bool resolved = true;
  bool canMutate = false;
  bool transparent = false;
  std::optional<std::string> itemName;
  uint32_t number = 0;
  std::shared_ptr<LayerSubnodeList> files;
  LayerDetailsRef folded;
  std::function<LayerDetailsRef()> resolver;
  std::atomic<int> resolutions{0};
};

inline std::shared_ptr<ScriptedDetails> resolvedDetails(std::optional<std::string> name, uint32_t number = 0) {
  auto details = std::make_shared<ScriptedDetails>();
  details->itemName = std::move(name);
  details->number = number;
  return details;
}

inline std::shared_ptr<ScriptedDetails> placeholderFor(LayerDetailsRef resolved, uint32_t number = 0) {
  auto details = std::make_shared<ScriptedDetails>();
  details->resolved = false;
  details->number = number;
  details->resolver = [resolved] { return resolved; };
  return details;
}

// How many nodes at or below `node` still hold what a record said (resolved details of
// a record), where a walk that is done with them should have folded them back.
inline size_t nodesHoldingRecords(const LayerContainerNodeRef& node) {
  auto details = node->details();
  size_t count = details && details->isResolved() && details->sourcePackageNumber() != 0 ? 1 : 0;
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(child)) count += nodesHoldingRecords(container);
  }
  return count;
}

}  // namespace kavrell::testing
