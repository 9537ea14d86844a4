// Layers whose whole content follows from a small description, for the tests of the
// layer index: a session record in the archive, clients holding named volumes, each
// volume holding numbered folders, and reference and by-product sets. summaryOf()
// answers one text for everything a layer holds (reading its session record, growing
// its stumps and loading its references), so a layer read back compares with the one
// written by text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "repository/layer/ClientIdentifier.h"
#include "repository/layer/LayerClientNode.h"
#include "repository/layer/LayerDirectoryNode.h"
#include "repository/layer/LayerRoot.h"
#include "repository/layer/LayerSession.h"
#include "repository/layer/LayerVolumeNode.h"
#include "repository/layer/LayerVolumeStump.h"
#include "repository/layer/NewSessionPackage.h"
#include "repository/layer/RepairedStatistics.h"
#include "repository/layer/SessionIdentifier.h"
#include "repository/layer/VolumeIdentifier.h"
#include "repository/package/BigPackageSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

struct LayerShape {
  uint32_t session = 2;
  std::vector<std::vector<std::string>> volumesByClient = {{"Disk"}};
  size_t folders = 1;        // per volume
  bool byproducts = false;   // a by-product set besides the references
  size_t nameLength = 0;     // folder names padded to at least this length
};

inline uint32_t writeSessionRecord(RepositoryPackage& package, uint32_t session) {
  auto sink = package.packageStore()->packageSink();
  NewSessionPackage record(sink->envelopeSink());
  record.setSessionID(SessionIdentifier(session, 1));
  record.setSessionStats(
      std::make_shared<RepairedStatistics>(PlistDate(std::chrono::seconds(1700000000 + 3600 * int64_t(session)))));
  sink->writePackage(record);
  return record.number();
}

inline std::string folderName(uint32_t session, const std::string& volume, size_t k, size_t length) {
  std::string name = "s" + std::to_string(session) + "-" + volume + "-" + std::to_string(k);
  if (name.size() < length) name.append(length - name.size(), 'x');
  return name;
}

// A layer of `shape` with its session record written into the archive (volumes and
// folders carry no records of their own).
inline LayerSessionRef makeLayer(RepositoryPackage& package, const LayerShape& shape) {
  auto layer = LayerSession::make();
  layer->setSessionPackageNumber(writeSessionRecord(package, shape.session));
  uint32_t serial = 1;
  for (const auto& volumes : shape.volumesByClient) {
    auto client = layer->layerRoot()->nodeForClient(ClientIdentifier::make("client" + std::to_string(serial), serial), true);
    ++serial;
    for (const std::string& name : volumes) {
      auto volume = LayerVolumeNode::makeWithVolumeID(VolumeIdentifier::makeWithName(name), 0);
      for (size_t k = 0; k < shape.folders; ++k)
        volume->addNode(LayerDirectoryNode::makeWithPackageNumber(0, folderName(shape.session, name, k, shape.nameLength)));
      client->addNode(volume);
    }
  }
  auto references = BigPackageSet::make();
  for (uint32_t n = 0; n < 5; ++n) references->addPackage(shape.session * 1000 + n * 3);
  references->addPackage(layer->sessionPackageNumber());
  layer->setPackageReferences(references);
  auto byproducts = BigPackageSet::make();
  if (shape.byproducts) byproducts->addPackage(shape.session * 1000 + 500);
  layer->setByproductSet(byproducts);
  return layer;
}

inline std::string membersText(const std::shared_ptr<BigPackageSet>& set) {
  if (!set) return "null";
  std::ostringstream text;
  for (uint32_t n : set->allPackages()) text << n << ",";
  return text.str();
}

// Everything the layer holds, in order: session number, each volume with its folders
// (after growing the stumps), references and by-products.
inline std::string summaryOf(const LayerSessionRef& layer) {
  layer->growStumps();
  std::ostringstream text;
  text << "session " << layer->sessionNumber() << ":";
  for (const LayerNodeRef& node : layer->layerRoot()->volumeNodes()) {
    auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(node);
    text << " " << volume->name().value_or("?") << (std::dynamic_pointer_cast<LayerVolumeStump>(node) ? "(stump)" : "")
         << "[";
    for (const LayerNodeRef& child : volume->subnodes()->alphabeticalNodes()) text << child->name().value_or("?") << " ";
    text << "]";
  }
  text << " refs " << membersText(layer->packageReferences());
  text << " by " << membersText(layer->byproductSet());
  return text.str();
}

}  // namespace kavrell::testing
