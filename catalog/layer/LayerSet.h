// LayerSet: the controller of the archive's layer index ("layer.index"), which holds every
// layer of the archive, oldest first. Each layer is a run of envelopes after the common
// header: the layer's main record (the tree with volumes as stumps), one envelope per
// volume with that volume's whole tree (in the order of the root's volume nodes), and,
// from format version 3 on, the layer's references (and by-products). Envelopes are never
// encoded and hold at most 0xFFFFF0 bytes.
//
// The layer set reads the main records when the archive is prepared with its layers
// (field bit 0x8), appends new layers at the end of the file, rewrites the file for
// merges and deletions, hands out session identifiers and builds composite trees.
// An append that cannot be written whole is taken back: the file keeps its earlier
// layers, nothing of the failed layer, and the list forgets it. A rewrite that fails is
// taken back too when it was the open's first change of the file (the new copy is
// dropped and the layers are read again from the file as it was); after other changes
// it cannot be, and the layer index then refuses to commit (its copy is dropped, the
// file stays as last committed).
//
// Ownership and threads: held by shared_ptr (the archive package, or a test); owns its
// layers, which keep it weakly. Used by the command thread that opened the archive; the
// list itself is guarded so that layers may read it from other threads (the duplicate
// data calculation).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WBPath.h"
#include "platform/PlistValue.h"
#include "catalog/layer/SessionIdentifier.h"
#include "repository/package/RepositoryFileController.h"

namespace kavrell {

class FileSource;
class LayerRoot;
class LayerSession;
class PackageIndex;
class PackageSource;

using LayerSessionRef = std::shared_ptr<LayerSession>;

class LayerSet : public RepositoryFileController {
 public:
  static constexpr uint16_t kControllerVersion = 3;
  // The earliest program that reads the layers as they are written now.
  static constexpr uint32_t kRequiredReadVersion = 196708;
  // The most content one envelope of the layer index holds.
  static constexpr uint64_t kMaximumContentLength = 0xFFFFF0;
  // Bit of the layer set's preparation field: read the layers after the header.
  static constexpr uint64_t kReadSessionsMode = 0x8;
  // Answered by the index look-ups when nothing matches.
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  // "layer.index" in the archive's folder.
  explicit LayerSet(const std::shared_ptr<RepositoryPackage>& repository);
  // "layer.index" in `directory`, for tools and tests without a package (no record source).
  explicit LayerSet(WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository = {});
  ~LayerSet() override;

  // The controller's preparation, then readSessions when the mode has bit 0x8.
  void prepareWithMode(uint64_t mode) override;
  uint16_t controllerVersion() const override { return kControllerVersion; }
  // Refuses ("Bug") after a rewrite that failed and could not be taken back.
  void commit() override;
  // Once promoted the file holds every layer: a later change in the same open (after a
  // self-mending point) copies it again, even after a rewrite or a create began without copy.
  void didCommit() override;

  // ---- The archive around it ----
  // The archive's record source (its data file's package source); nullptr without one.
  std::shared_ptr<PackageSource> packageSource() const;
  // The archive's package index; nullptr without one.
  std::shared_ptr<PackageIndex> packageIndex() const;
  // A source over the layer index (maximum content 0xFFFFF0) for the layers' lazy reads of
  // volume trees and references; nullptr when the file is not open.
  std::shared_ptr<FileSource> newFileSource() const;

  // ---- The layers ----
  // A copy of the list, oldest first.
  std::vector<LayerSessionRef> layers() const;
  size_t count() const;
  // "Bug" "layer index out of range" beyond the list.
  LayerSessionRef layerAtIndex(size_t index) const;
  std::vector<LayerSessionRef> layersInRange(size_t location, size_t length) const;
  // The first layer with the same session identifier / session number; kNotFound when none.
  size_t indexOfLayer(const LayerSessionRef& layer) const;
  size_t indexOfLayerForSession(uint32_t sessionNumber) const;
  // The newest layer's session number plus 2; 2 when there is no layer.
  SessionIdentifier makeSessionIdentifier() const;

  // Appends to the list and becomes the layer's owner; the file is not touched.
  void addLayer(const LayerSessionRef& layer);
  // Appends to the list and writes the layer at the end of the file. When any of its
  // envelopes cannot be written (a tree too large to frame, a write failure), the file is
  // cut back to where it ended, the layer leaves the list, and the failure is raised.
  void addNewLayer(const LayerSessionRef& layer);
  // Rewrites the file with exactly these layers (each fully loaded first), always into a
  // new copy: refused ("Bug" "layer index cannot be rewritten in place") before anything
  // is touched when the index is read-only or already being changed in place.
  void setLayers(const std::vector<LayerSessionRef>& layers);
  // Rewrites the file with the layers of the range replaced by `replacements` (none:
  // the range is deleted).
  void replaceLayersInRange(size_t location, size_t length, const std::vector<LayerSessionRef>& replacements);
  // Reads every layer's main record into the list (trees and references stay on disk).
  void readSessions();

  // ---- Composites ----
  // nullptr when there is no layer; else the composite of every layer without deleted items.
  std::shared_ptr<LayerRoot> compositeAllLayers();
  // The layers first … last (exchanged when last < first - 1), newest first; deleted items
  // shown when `includeDeleted` (back to the distant past).
  std::shared_ptr<LayerRoot> compositeLayersFrom(int64_t first, int64_t last, bool includeDeleted);
  // The same with deleted items shown back to `includeDeletedAfter` (none: never).
  std::shared_ptr<LayerRoot> compositeLayersFrom(int64_t first, int64_t last,
                                                 const std::optional<PlistDate>& includeDeletedAfter);

 private:
  // Writes the layer's envelopes from `position` on; answers the end.
  uint64_t writeLayerEnvelopes(LayerSession& layer, uint64_t position);
  // The physical length of the data envelope at `position`, read from its header alone;
  // anything else there (a fill, a length past `end`) is damage.
  uint64_t dataEnvelopeLengthAt(uint64_t position, uint64_t end);
  void refuseRewriteInPlace();
  // Trees and references of a layer read into memory (before the file is rewritten).
  void loadWhole(const LayerSessionRef& layer);
  // A failure of reading or writing the layer index names the file.
  void nameFileIn(KLException& e) const;
  void forgetLayers();
  // After a failed rewrite: back to the file as last committed, when nothing else changed it.
  void takeBackRewrite(bool undoable, bool savedNoCopy, KLException& failure);

  mutable std::mutex layersLock_;  // guards layers_
  std::vector<LayerSessionRef> layers_;
  bool changedSinceCommit_ = false;  // layers appended or rewritten since the open or the last commit
  bool rewriting_ = false;
  bool rewriteFailed_ = false;       // a failed rewrite left the file half written
};

using LayerSetRef = std::shared_ptr<LayerSet>;

}  // namespace kavrell
