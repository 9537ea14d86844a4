// Layers whose whole content follows from a small description, for the tests of the
// layer index: a session record in the archive, clients holding named volumes, each
// volume holding folders (numbered with directory records that are not written: a folder
// node stores only its record's number), and reference and by-product sets. summaryOf()
// answers one text for everything a layer holds (reading its session record, growing
// its stumps and loading its references), so a layer read back compares with the one
// written by text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

struct LayerShape {
  uint32_t session = 2;
  std::vector<std::vector<std::string>> volumesByClient = {{"Disk"}};
  size_t folders = 1;        // per volume
  bool byproducts = false;   // a by-product set besides the references
};

// A volume known by name and size (identifiers with the name alone all match each other).
inline VolumeIdentifierRef volumeNamed(const std::string& name) {
  VolumeIdentifier::Fields fields;
  fields.name = name;
  fields.size = (std::hash<std::string>()(name) | 1) & 0xFFFFFFFFFFull;
  return std::make_shared<const VolumeIdentifier>(fields);
}

inline uint32_t writeSessionRecord(RepositoryPackage& package, uint32_t session) {
  auto sink = package.packageStore()->packageSink();
  NewSessionPackage record(sink->envelopeSink());
  record.setSessionID(SessionIdentifier(session, 1));
  record.setSessionStats(
      std::make_shared<RepairedStatistics>(PlistDate(std::chrono::seconds(1700000000 + 3600 * int64_t(session)))));
  sink->writePackage(record);
  return record.number();
}

// A layer of `shape` with its session record written into the archive (volumes and
// folders carry no records of their own).
inline LayerSessionRef makeLayer(RepositoryPackage& package, const LayerShape& shape) {
  auto layer = LayerSession::make();
  layer->setSessionPackageNumber(writeSessionRecord(package, shape.session));
  uint32_t serial = 1;
  uint32_t folder = shape.session * 1000000;
  for (const auto& volumes : shape.volumesByClient) {
    auto client = layer->layerRoot()->nodeForClient(ClientIdentifier::make("client" + std::to_string(serial), serial), true);
    ++serial;
    for (const std::string& name : volumes) {
      auto volume = LayerVolumeNode::makeWithVolumeID(volumeNamed(name), 0);
      for (size_t k = 0; k < shape.folders; ++k) {
        ++folder;
        volume->addNode(LayerDirectoryNode::makeWithPackageNumber(folder, "f" + std::to_string(folder)));
      }
      client->addNode(volume);
    }
  }
  auto references = BigPackageSet::make();
  for (uint32_t n = 0; n < 5; ++n) references->addPackage(shape.session * 1000 + n * 3);
  layer->setPackageReferences(references);
  auto byproducts = BigPackageSet::make();
  if (shape.byproducts) byproducts->addPackage(shape.session * 1000 + 500);
  layer->setByproductSet(byproducts);
  return layer;
}

// No set and an empty one read alike.
inline std::string membersText(const std::shared_ptr<BigPackageSet>& set) {
  if (!set) return "";
  std::ostringstream text;
  for (uint32_t n : set->allPackages()) text << n << ",";
  return text.str();
}

// Everything the layer holds, in order: session number (read from the session record
// through the layer's owner), each volume with its folders' record numbers (after growing
// the stumps), references and by-products.
inline std::string summaryOf(const LayerSessionRef& layer) {
  layer->growStumps();
  std::ostringstream text;
  text << "session " << layer->sessionNumber() << ":";
  for (const LayerNodeRef& node : layer->layerRoot()->volumeNodes()) {
    auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(node);
    text << " " << volume->name().value_or("?") << (std::dynamic_pointer_cast<LayerVolumeStump>(node) ? "(stump)" : "")
         << "[";
    for (const LayerNodeRef& child : volume->subnodes()->unorderedNodes()) text << child->packageNumber() << " ";
    text << "]";
  }
  text << " refs " << membersText(layer->packageReferences());
  text << " by " << membersText(layer->byproductSet());
  return text.str();
}

}  // namespace kavrell::testing
