// RestoreCommand: item identifier lists (owner, volume, folders, item), their resolution
// in a composited layer tree and the minimal tree of the resolved nodes.
#include <algorithm>
#include <cstddef>

#include "commands/RestoreCommand.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerSubnodeList.h"

namespace kavrell {

namespace {

// Holds the items a restore has been asked for and resolves them to nodes of a composited layer
// tree. An entry is a list of identifiers, outermost first; the adding methods append it and
// restoreList copies the lists out, both under listMutex_. convertIDArray sorts such lists by
// length and has convertIDToNode walk the tree one container at a time, where a failed step throws
// a Syntax exception. minimalTreeOfRestoreNodes then drops what a kept container already covers,
// and depends on that order.
constexpr const char* kAnyOne = "*";

// The class name an identifier is reported with.
std::string classNameOfIdentifier(const PlistValue& identifier) {
  using Kind = PlistValue::Kind;
  switch (identifier.kind()) {
    case Kind::Object: {
      const PlistObjectRef& object = *identifier.object();
      return object ? object->className() : std::string("NSNull");
    }
    case Kind::String: return "NSString";
    // The four numeric kinds share one name, so a failed owner given as PlistValue(99) is reported
    // as NSNumber.
    case Kind::Boolean:
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Real: return "NSNumber";
    case Kind::Data: return "NSData";
    case Kind::Date: return "NSDate";
    case Kind::Array: return "NSArray";
    case Kind::Dictionary: return "NSDictionary";
    case Kind::None: break;
  }
  return "NSNull";
}

std::string descriptionOfIdentifier(const PlistValue& identifier) {
  if (const PlistObjectRef* object = identifier.object()) return *object ? (*object)->description() : "(null)";
  return identifier.description();
}

// The index must lie inside the list, since the element is read before anything is thrown.
[[noreturn]] void raiseItemNotFound(const PlistArray& identifiers, size_t index) {
  const PlistValue& failed = identifiers[index];
  throw KLException(KLException::Syntax, "item not found in selected layer")
      .setDetail(PlistValue(RestoreCommand::stringFromIDList(identifiers)), "Path")
      .setDetail(PlistValue(descriptionOfIdentifier(failed)), "identifier")
      .setClass(classNameOfIdentifier(failed))
      .setDecimalDetail(long(index), "index");
}

}  // namespace

// ---- Adding lists ----

void RestoreCommand::addNodeIdentifiedByIDList(const PlistArray& identifiers) {
  std::lock_guard<std::mutex> guard(listMutex_);
  restoreList_.push_back(identifiers);
}

void RestoreCommand::addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  // A null identifier still adds an entry, an empty one, which convertIDArray later refuses as too
  // short.
  addNodeIdentifiedByIDList(identifier ? identifier->identifiers() : PlistArray());
}

// Empty parts are kept: "a::b:" becomes "a", "", "b", "", and an empty text becomes one empty
// part.
void RestoreCommand::addNodeIdentifiedByString(const std::string& text) {
  PlistArray parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  addNodeIdentifiedByIDList(parts);
}

std::vector<PlistArray> RestoreCommand::restoreList() const {
  std::lock_guard<std::mutex> guard(listMutex_);
  return restoreList_;
}

// ---- Resolution ----

std::string RestoreCommand::stringFromIDList(const PlistArray& identifiers) {
  std::string text;
  for (size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) text += ':';
    text += descriptionOfIdentifier(identifiers[i]);
  }
  return text;
}

LayerNodeRef RestoreCommand::convertIDToNode(const PlistArray& identifiers, const LayerNodeRef& layerRoot,
                                             bool allowOwner) {
  // Without allowOwner a list needs an owner and a volume; with it, an owner alone or an empty
  // list is accepted.
  if (!allowOwner && identifiers.size() < 2)
    throw KLException(KLException::Syntax, "short archive item descriptor: must specify at least a volume")
        .setDetail(PlistValue(stringFromIDList(identifiers)), "Path");
  if (identifiers.empty()) return nullptr;

  auto current = std::dynamic_pointer_cast<LayerContainerNode>(layerRoot);
  // A null root, or one that is no container, is reported against the first identifier.
  if (!current) raiseItemNotFound(identifiers, 0);
  for (size_t i = 0; i < identifiers.size(); ++i) {
    const PlistValue& identifier = identifiers[i];
    const bool last = i + 1 == identifiers.size();
    auto details = current->resolvedDetails();
    auto subnodes = current->subnodes();
    LayerNodeRef match = subnodes->nodeMatchingIdentifier(identifier);
    // The wildcard stands for an owner or a volume only, and only where there is exactly one to
    // choose. With two volumes "*:*:Users" fails at index 1 instead of picking one.
    if (!match && i < 2 && identifier.string() && *identifier.string() == kAnyOne && subnodes->count() == 1) {
      auto only = subnodes->unorderedNodes();
      if (!only.empty()) match = only.front();
    }
    // Files are looked up only for the last identifier and after the subnodes, so a matching
    // subnode wins over a file.
    if (!match && last && current->hasFiles()) {
      auto files = details ? details->fileList() : nullptr;
      if (auto file = files ? files->nodeMatchingIdentifier(identifier) : nullptr) return file;
    }
    if (!match) raiseItemNotFound(identifiers, i);
    if (last) return match;
    // Only a container leads further down; a file in the middle of a list names nothing.
    current = std::dynamic_pointer_cast<LayerContainerNode>(match);
    // As this is not the last identifier, i + 1 is still in range; the error names the part that
    // could not be looked up.
    if (!current) raiseItemNotFound(identifiers, i + 1);
  }
  return current;
}

std::vector<LayerNodeRef> RestoreCommand::convertIDArray(const std::vector<PlistArray>& lists,
                                                         const LayerNodeRef& layerRoot) {
  std::vector<PlistArray> sorted = lists;
  // Shorter lists name items higher in the tree: containers come before their contents.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PlistArray& a, const PlistArray& b) { return a.size() < b.size(); });
  std::vector<LayerNodeRef> nodes;
  nodes.reserve(sorted.size());
  // One list that does not resolve throws and ends the whole conversion.
  for (const auto& list : sorted) nodes.push_back(convertIDToNode(list, layerRoot, false));
  return nodes;
}

// Nodes must come with containers first: a container that follows its contents does not remove
// them from the result.
std::vector<LayerNodeRef> RestoreCommand::minimalTreeOfRestoreNodes(const std::vector<LayerNodeRef>& nodes) {
  std::vector<LayerNodeRef> kept;
  std::vector<LayerContainerNodeRef> containers;
  for (const auto& node : nodes) {
    if (!node) continue;
    LayerContainerNodeRef holder;
    for (const auto& container : containers) {
      if (container->containsNode(node)) {
        holder = container;
        break;
      }
    }
    // The same item named twice is brought back once.
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const LayerNodeRef& k) { return k == node; });
    if (holder || repeated) {
      auto line = Logr::log(kLogMinutia, nullptr, "Ignoring item " + node->name().value_or(std::string()));
      Logr::log(kLogDetails, line, "item", PlistValue(node->hfsPath()));
      Logr::log(kLogDetails, line, "container", PlistValue(holder ? holder->hfsPath() : node->hfsPath()));
      continue;
    }
    kept.push_back(node);
    // Only containers can cover later nodes; a repeated plain file is caught by the comparison
    // with kept.
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(node)) containers.push_back(container);
  }
  return kept;
}

}  // namespace kavrell
