// SearchWalk: one pass of the name search over a composite, from a container down. It
// records in the tables which containers hold a match (hot) and which hold none (dead):
// only containers are recorded, a matching file makes its folder hot. Hidden containers
// are not searched, nor packages below unless the criteria show package contents.
//
// The walk reads the archive (node details) as it goes. Before each container it asks
// the checkpoint, which may block (a paused search) and answers false to cut the walk
// short. A container whose records cannot be read is logged and counts as holding none.
//
// Threads: one walk runs on one thread; the criteria must not change while it runs
// (the scanner walks with its own copy).
#pragma once

#include <functional>
#include <memory>

#include "catalog/layer/LayerContainerNode.h"
#include "desktop/browser/model/SearchResultTables.h"

namespace kavrell {

class LayerFileInfo;
class RepositoryViewCriteria;

class SearchWalk {
 public:
  enum Answer : int { kStopped = 0, kHoldsMatches = 1, kHoldsNone = 2 };
  // Answers false when the walk should stop at once.
  using Checkpoint = std::function<bool()>;

  // The criteria and tables must outlive the walk.
  SearchWalk(const RepositoryViewCriteria& criteria, SearchResultTables& tables, Checkpoint checkpoint = {});

  // A whole pass from the root: a root that holds no match is recorded dead.
  Answer searchFromRoot(const LayerContainerNodeRef& root);
  // The container and everything below it (the callers record a container that holds none).
  Answer searchLayerNode(const LayerContainerNodeRef& node);

 private:
  // Whether the node itself, or one of its visible files, matches (reads its details).
  bool containerHoldsOwnMatch(LayerContainerNode& node, bool descend) const;
  bool fileMatches(LayerFileInfo& file) const;

  const RepositoryViewCriteria& criteria_;
  SearchResultTables& tables_;
  Checkpoint checkpoint_;
};

}  // namespace kavrell
