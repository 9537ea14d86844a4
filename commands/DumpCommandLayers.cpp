// DumpCommand: the layers section: a summary line per layer, the item tree of every layer
// of the picked range, and the tree of that range composited into one. A folder's details
// are read when its line is printed and let go once its subtree is out, and every node's
// lines are handed to the writer at once, so a tree of any size is printed without being
// held whole.
#include <cinttypes>

#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerCompositeDetails.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/metadata/Metadata.h"
#include "commands/DumpCommand.h"
#include "commands/Dumper.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/PackageNumberSet.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

const std::vector<std::string> kTreeIndentPattern = {"|  ", ":  ", ".  "};

// A missing name prints as an empty string. Names in the tree are escaped on every run, whereas
// the item listing escapes only when escapeForTerminal_ is set.
std::string nameOf(const LayerNodeRef& node) { return DumpCommand::textForTerminal(node->name().value_or("")); }

}  // namespace

// Each bit of flags turns on one part: 0x0001 the summary lines, 0x0002 the tree of each layer,
// 0x0004 the composite tree, 0x0008 the details in either tree, 0x0010 the collecting of deleted
// package numbers. For example, 0x000A prints every tree of the range with details and no
// composite.
void DumpCommand::dumpTheLayers(uint16_t flags) {
  const auto layerSet = repository()->layerSet();
  const auto layers = layerSet ? layerSet->layers() : std::vector<std::shared_ptr<LayerSession>>();
  rootDumper_->blankLine();
  rootDumper_->blankLine();
  rootDumper_->line("layers:");
  // The heading is out by now even for an empty archive. Going on would wrap layers.size() - 1
  // below and could use a null layerSet.
  if (layers.empty()) return;
  auto status = newDumpStatus("Dumping layers");
  if (flags & 0x0001) {
    for (size_t i = 0; i < layers.size(); ++i) {
      rootDumper_->formattedLine("layer %3zu: session #%u(%u), envelope offset %" PRId64, i + 1,
                                 layers[i]->sessionNumber(), layers[i]->sliceGeneration(),
                                 layers[i]->layerCatalogOffset());
    }
  }
  if ((flags & 0x0006) == 0) return;
  size_t first = 0;
  size_t last = layers.size() - 1;
  if (auto picker = layerPicker()) {
    picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));
    // Only a single range narrows the dump; with no range or several, all layers are printed,
    // while list() throws in that case. Ranges are zero-based: location 2 with length 3 gives
    // first 2 and last 4, printed as layers 3 to 5.
    if (picker->count() == 1) {
      const LayerRange range = picker->singleRange();
      first = size_t(range.location);
      last = size_t(range.location + range.length - 1);
    }
  }
  // One set serves all trees of this run, so a number recorded in one layer's tree is still known
  // in the next. A null set switches off both the recording and the "(deleted)" marks.
  deletedSet_ = (flags & 0x0010) ? PackageNumberSet::make() : nullptr;
  auto tree = rootDumper_->nextDumper();
  tree->setIndentPattern(kTreeIndentPattern);
  const bool details = (flags & 0x0008) != 0;
  if (flags & 0x0002) {
    status->setProgressMinMax(int64_t(first), int64_t(last));
    // The second test keeps a range that reaches past the last layer from indexing outside the
    // vector.
    for (size_t i = first; i <= last && i < layers.size(); ++i) {
      status->setProgressLongLong(int64_t(i));
      tree->blankLine();
      tree->formattedLine("layer %zu, session=%u", i + 1, layers[i]->sessionNumber());
      layers[i]->growStumps();
      if (auto root = layers[i]->layerRoot()) printLayerNode(*tree, root, details);
    }
  }
  if (flags & 0x0004) {
    status->setTaskDescription("Dumping composite layer");
    auto composite = layerSet->compositeLayersFrom(int64_t(first), int64_t(last), false);
    tree->blankLine();
    tree->line("composite layer");
    if (composite) printLayerNode(*tree, composite, details);
  }
  deletedSet_.reset();
  tree->commit();
}

// Prints the node, commits, then calls itself for the subnodes one indent deeper. On normal return
// the indent is what it was on entry, which the callers up the recursion rely on. A node that is
// no container gets kind -1 and ends in the default case.
void DumpCommand::printLayerNode(Dumper& dumper, const LayerNodeRef& node, bool details) {
  auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
  const int32_t kind = container ? container->type() : -1;
  // Besides giving the suffix, this records the number of a deleted item in deletedSet_. It
  // therefore has to run for an item before any inherited list that should mark that number is
  // printed.
  auto deletedText = [this](const LayerNodeRef& item, uint32_t number) -> std::string {
    if (!item->isDeleted()) return "";
    if (deletedSet_) deletedSet_->addPackage(number);
    return item->wasDeletedByComposite() ? ", deletedByComposite" : ", deleted";
  };
  switch (kind) {
    case kLayerNodeRoot: dumper.line("(root)"); break;
    case kLayerNodeClient:
      dumper.formattedLine("client \"%s\" <<%s>>", nameOf(node).c_str(), node->identifier().description().c_str());
      break;
    case kLayerNodeStrut: dumper.formattedLine("%s (strut)", nameOf(node).c_str()); break;
    case kLayerNodeVolumeStump:
      dumper.formattedLine("volume stump \"%s\" <<%s>>", nameOf(node).c_str(),
                           node->identifier().description().c_str());
      break;
    case kLayerNodeVolume:
    case kLayerNodeDirectory: {
      // A volume gets this prefix and then goes through the same code as a directory.
      if (kind == kLayerNodeVolume) {
        dumper.tackFormatted("volume \"%s\" <<%s>> ", nameOf(node).c_str(), node->identifier().description().c_str());
      }
      if (!std::dynamic_pointer_cast<LayerDirectoryNode>(node)) {
        throw KLException(KLException::Bug, "unexpected object").setDetail(PlistValue(std::string("DumpCommand")), "Source");
      }
      // Resolved even when no details are wanted: the short form needs the package number, and
      // listNode likewise counts on this call to give a composite folder its subnodes.
      auto resolved = container->resolvedDetails();
      // The short form also covers a folder whose details cannot be resolved, shown with number 0,
      // as in "docs (directory #0)". It leaves before deletedText is called, so without the
      // details flag nothing is recorded in deletedSet_.
      if (!details || !resolved) {
        const uint32_t source = resolved ? resolved->sourcePackageNumber() : 0;
        if (resolved && resolved->isFromPackage()) {
          dumper.formattedLine("#%u (directory)", source);
        } else {
          dumper.formattedLine("%s (directory #%u)", nameOf(node).c_str(), source);
        }
        break;
      }
      const std::string deleted = deletedText(node, resolved->sourcePackageNumber());
      // Transparent wins when a folder is both transparent and excluded.
      const char* state = resolved->isTransparent() ? "transparent " : (resolved->excluded() ? "excluded " : "");
      if (std::dynamic_pointer_cast<LayerCompositeDetails>(resolved)) {
        dumper.formattedLine("%s (%scomposite%s)", nameOf(node).c_str(), state, deleted.c_str());
      } else {
        dumper.formattedLine("%s (%sdirectory #%u%s)", nameOf(node).c_str(), state, resolved->sourcePackageNumber(),
                             deleted.c_str());
      }
      // Puts the class name, files and inherited sets one level below the folder's line. The
      // matching decrease after them must be reached before the subnodes are printed, since those
      // add their own level.
      dumper.setIndent(dumper.indent() + 1);
      dumper.formattedLine("{%s}", resolved->className().c_str());
      if (auto files = resolved->fileList()) {
        for (const auto& fileNode : files->alphabeticalNodes()) {
          auto file = std::dynamic_pointer_cast<LayerFileInfo>(fileNode);
          if (!file) continue;
          const std::string fileDeleted = deletedText(fileNode, file->packageNumber());
          const auto session = fileNode->layerSession();
          // An entry without a layer session is shown with session 0.
          const unsigned sessionNumber = session ? session->sessionNumber() : 0;
          const std::string name = nameOf(fileNode);
          if (file->excluded()) {
            // The package number is padded with zeros to numberWidth_ digits: with a width of 5,
            // package 42 prints as #00042.
            dumper.formattedLine("%-32s #%0*u --excluded--, session=%u%s", name.c_str(), numberWidth_,
                                 file->packageNumber(), sessionNumber, fileDeleted.c_str());
          } else {
            const std::string modified =
                file->metadata() ? PlistValue(file->metadata()->contentModDate()).description() : std::string("(null)");
            dumper.formattedLine("%-32s #%0*u mod=%s length=%" PRId64 ", session=%u%s", name.c_str(), numberWidth_,
                                 file->packageNumber(), modified.c_str(), file->totalLength(), sessionNumber,
                                 fileDeleted.c_str());
          }
        }
      }
      if (auto stored = std::dynamic_pointer_cast<LayerDirectoryPackageDetails>(resolved)) {
        const std::pair<const char*, std::shared_ptr<PackageNumberSet>> sets[] = {
            {"inherited files: ", stored->inheritedFileSet()}, {"inherited directories: ", stored->inheritedDirectorySet()}};
        for (const auto& [label, set] : sets) {
          if (!set || !set->hasPackages()) continue;
          std::string text = label;
          const char* separator = "";
          for (uint32_t number : set->allPackages()) {
            // The set holds just the numbers met so far: this folder, its files and whatever was
            // printed earlier. An inherited item is marked only if its deleted entry came before
            // this line.
            const bool gone = deletedSet_ && deletedSet_->containsPackage(number);
            text += separator + std::to_string(number) + (gone ? " (deleted)" : "");
            separator = ", ";
          }
          dumper.line(text);
        }
      }
      dumper.setIndent(dumper.indent() - 1);
      break;
    }
    default: dumper.formattedLine("<INVALID NODE TYPE %d>", int(kind)); break;
  }
  dumper.commit();
  if (container) {
    dumper.setIndent(dumper.indent() + 1);
    // Subnodes come in the list's own order, unlike the files above, which are alphabetical.
    for (const auto& subnode : container->subnodes()->unorderedNodes()) printLayerNode(dumper, subnode, details);
    dumper.setIndent(dumper.indent() - 1);
    container->collapseDetails();
  }
  // Reached once per node, after its subtree, so a long dump gets a chance to pause or cancel at
  // each node rather than once per layer.
  cancelOrPauseCheckpoint();
}

}  // namespace kavrell
