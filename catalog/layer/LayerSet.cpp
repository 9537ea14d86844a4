/*
 * Keeps an ordered list of layers in memory in step with the envelopes that hold them in the layer
 * index file. Reading walks the file from its content position to its end: each layer is a main
 * record, one envelope per volume node and, above format version 2, a references envelope. Adding
 * a layer appends such a run and cuts it off again on failure, while replacing layers loads the
 * survivors and writes everything into a new copy. A mutex guards the list itself, and two flags
 * record whether a failed rewrite can be undone and whether a commit must be refused.
 */
#include "catalog/layer/LayerSet.h"

#include <algorithm>
#include <utility>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

LayerSet::LayerSet(const std::shared_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(RepositoryPackage::kLayerSetFileName, repository) {}

LayerSet::LayerSet(WBPathRef directory, const std::weak_ptr<RepositoryPackage>& repository)
    : RepositoryFileController(RepositoryPackage::kLayerSetFileName, std::move(directory), repository) {}

LayerSet::~LayerSet() = default;

// Both flags describe changes since the last commit, so they are cleared before anything is
// opened. Sessions are read only when the mode asks for it and the base class really opened the
// file; otherwise the list is left as it was.
void LayerSet::prepareWithMode(uint64_t mode) {
  changedSinceCommit_ = false;
  rewriteFailed_ = false;
  try {
    RepositoryFileController::prepareWithMode(mode);
    if ((mode & kReadSessionsMode) && open()) readSessions();
  } catch (KLException& e) {
    nameFileIn(e);
    throw;
  }
}

// ---- The archive around it ----

std::shared_ptr<PackageSource> LayerSet::packageSource() const {
  // A null repository, or a repository without a package store, gives a null result instead of an
  // exception, so callers must test what they get.
  auto package = repository();
  if (!package) return nullptr;
  auto store = package->packageStore();
  return store ? store->packageSource() : nullptr;
}

std::shared_ptr<PackageIndex> LayerSet::packageIndex() const {
  auto package = repository();
  return package ? package->packageIndex() : nullptr;
}

std::shared_ptr<FileSource> LayerSet::newFileSource() const {
  if (!open()) return nullptr;
  auto source = std::make_shared<FileSource>(content());
  // The limit applied to reading is the same one writeLayerEnvelopes sets on its sink and
  // writeEnvelope checks.
  source->setMaxContentLength(kMaximumContentLength);
  return source;
}

void LayerSet::nameFileIn(KLException& e) const {
  // A path already recorded by a deeper call is kept, which lets several nested handlers call this
  // on the same exception.
  if (!e.details().contains("Path")) e.setStrPath(scribbleController()->primaryPath()->path());
}

// ---- The layers ----

std::vector<LayerSessionRef> LayerSet::layers() const {
  // Returns a copy, so callers can iterate without holding the lock. Methods that use it must not
  // hold layersLock_ themselves, because std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(layersLock_);
  return layers_;
}

size_t LayerSet::count() const {
  std::lock_guard<std::mutex> lock(layersLock_);
  return layers_.size();
}

LayerSessionRef LayerSet::layerAtIndex(size_t index) const {
  std::lock_guard<std::mutex> lock(layersLock_);
  if (index >= layers_.size()) {
    throw KLException(KLException::Bug, "layer index out of range")
        .setDecimalDetail(long(index), "Index")
        .setDecimalDetail(long(layers_.size()), "Count")
        .setMessage("layerAtIndex", "LayerSet");
  }
  return layers_[index];
}

std::vector<LayerSessionRef> LayerSet::layersInRange(size_t location, size_t length) const {
  std::lock_guard<std::mutex> lock(layersLock_);
  // Comparing length with the room left avoids the wraparound that location + length could suffer.
  // With 5 layers, location 3 and length 2 pass since 5 - 3 = 2, length 3 throws, and location 5
  // with length 0 gives an empty result.
  if (location > layers_.size() || length > layers_.size() - location) {
    throw KLException(KLException::Bug, "layer range out of range")
        .setDecimalDetail(long(location), "Index")
        .setLength(length)
        .setDecimalDetail(long(layers_.size()), "Count")
        .setMessage("layersInRange", "LayerSet");
  }
  return std::vector<LayerSessionRef>(layers_.begin() + long(location), layers_.begin() + long(location + length));
}

size_t LayerSet::indexOfLayer(const LayerSessionRef& layer) const {
  // Works on a snapshot, so isEqual runs outside the lock. The first match by identity or equality
  // wins, and a null layer is reported as not found.
  if (!layer) return kNotFound;
  auto list = layers();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == layer || list[i]->isEqual(*layer)) return i;
  return kNotFound;
}

size_t LayerSet::indexOfLayerForSession(uint32_t sessionNumber) const {
  auto list = layers();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->sessionNumber() == sessionNumber) return i;
  return kNotFound;
}

SessionIdentifier LayerSet::makeSessionIdentifier() const {
  // Numbers advance by two from the last layer in the list, whatever the earlier ones hold: an
  // empty list gives 2, and a last layer numbered 4 gives 6.
  auto list = layers();
  if (list.empty()) return SessionIdentifier(2);
  return SessionIdentifier(list.back()->sessionNumber() + 2);
}

void LayerSet::addLayer(const LayerSessionRef& layer) {
  if (!layer) throw KLException(KLException::Bug, "no layer to add").setMessage("addLayer", "LayerSet");
  // shared_from_this requires this object to be owned by a shared_ptr already, so layers cannot be
  // added from a constructor. The owner is set before the layer becomes visible in the list.
  layer->setOwner(std::static_pointer_cast<LayerSet>(shared_from_this()));
  std::lock_guard<std::mutex> lock(layersLock_);
  layers_.push_back(layer);
}

void LayerSet::forgetLayers() {
  std::lock_guard<std::mutex> lock(layersLock_);
  layers_.clear();
}

// ---- Reading ----

uint64_t LayerSet::dataEnvelopeLengthAt(uint64_t position, uint64_t end) {
  // Measures one envelope by its header alone, without decoding the content, and returns how far
  // the walk in readSessions must advance. The end is checked twice: first for the header, then
  // for the whole physical length.
  uint8_t word[kEnvelopeHeaderLength];
  if (position + sizeof word > end || content()->readAtPosition(position, word, sizeof word) != sizeof word) {
    throw KLException(KLException::Data, "layer index ends inside a layer")
        .setFilePosition(position)
        .setDecimalDetail(long(end), "EOF")
        .setFlag(".IndexBad");
  }
  const uint32_t header = loadBigEndian32(word);
  const uint64_t length = EnvelopeHeaderField(header);
  const uint64_t physical = PhysicalForContentLength(length);
  // Only data envelopes stand in a layer index: a walk that met anything else, or a
  // length that leaves the file, has left the layers' envelopes.
  if (EnvelopeHeaderType(header) != kEnvelopeTypeData || length == 0 || length > kMaximumContentLength ||
      position + physical > end) {
    throw KLException(KLException::Data, "invalid envelope in layer index")
        .setFilePosition(position)
        .setLength(length)
        .setDecimalDetail(long(EnvelopeHeaderType(header)), "Type")
        .setDecimalDetail(long(end), "EOF")
        .setFlag(".IndexBad");
  }
  return physical;
}

// Appends to the list without clearing it, which is why replaceLayersInRange and takeBackRewrite
// call forgetLayers first. If the walk fails, the layers added up to that point remain listed.
void LayerSet::readSessions() {
  try {
    beginReading();
    auto source = newFileSource();
    if (!source) throw KLException(KLException::Bug, "layer index is not open").setMessage("readSessions", "LayerSet");
    const uint64_t end = content()->eof();
    uint64_t position = uint64_t(positionOfContent());
    while (position < end) {
      LayerSessionRef layer;
      {
        SourceEnvelopeRef envelope = source->sourceEnvelopeAt(position);
        auto reader = envelope->contentReaderWithDecoder(ByteStreamCoder::defaultDecoder());
        layer = LayerSession::makeWithReader(*reader);
        reader->close();
        position += envelope->physicalLength();
      }
      // The position has just passed the main record. Take a layer at 32 with one volume, whose
      // envelopes occupy 512, 1024 and 256 bytes: its catalog offset is 544, its package index
      // offset 1568, and the next layer starts at 1824.
      layer->setLayerCatalogOffset(int64_t(position));
      addLayer(layer);
      // Volume envelopes are stepped over, not decoded, so their count must come from the layer
      // root just read. A wrong count would make the walk take a volume for the next main record.
      for (size_t n = layer->layerRoot()->volumeNodes().size(); n > 0; --n)
        position += dataEnvelopeLengthAt(position, end);
      // Older formats have no references envelope here; skipping one anyway would swallow the next
      // layer's main record.
      if (formatVersion() > 2) {
        layer->setPackageIndexOffset(int64_t(position));
        position += dataEnvelopeLengthAt(position, end);
      }
    }
  } catch (KLException& e) {
    nameFileIn(e);
    if (!e.details().contains("Class")) e.setClass("LayerSet");
    throw;
  }
}

// ---- Writing ----

namespace {

// One envelope of the layer index: content written by `assemble` into a buffer of
// `estimate` bytes, never encoded, then placed at `position`. A content the frame cannot
// hold (empty, or beyond the most an envelope of the index holds) is refused before
// anything reaches the file.
template <typename Assemble>
uint64_t writeEnvelope(FileSink& sink, uint64_t estimate, uint64_t position, const char* what,
                       Assemble&& assemble) {
  // An estimate of 0 is raised to 1 so that the sink is never asked for an envelope of size zero.
  SinkEnvelopeRef envelope = sink.sinkEnvelopeOfSize(std::max<uint64_t>(estimate, 1));
  auto writer = envelope->contentWriterWithEncoder(ByteStreamCoder::noEncoding());
  assemble(*writer);
  writer->close();
  const uint64_t length = envelope->contentLength();
  if (length == 0 || length > LayerSet::kMaximumContentLength) {
    throw KLException(KLException::Data, "layer record does not fit an envelope of the layer index")
        .setDetail(std::string(what), "Record")
        .setLength(length)
        .setDecimalDetail(long(LayerSet::kMaximumContentLength), "Max")
        .setFilePosition(position);
  }
  sink.writeEnvelope(*envelope, position);
  // The returned position is where the next envelope goes, which lets writeLayerEnvelopes chain
  // its calls in the order readSessions expects.
  return position + envelope->physicalLength();
}

}  // namespace

uint64_t LayerSet::writeLayerEnvelopes(LayerSession& layer, uint64_t position) {
  FileSink sink(content());
  sink.setMaxContentLength(kMaximumContentLength);
  position = writeEnvelope(sink, layer.sizeEstimate(), position, "main record",
                           [&](ByteStreamWriter& writer) { layer.assembleContents(writer); });
  for (const LayerNodeRef& node : layer.layerRoot()->volumeNodes()) {
    auto volume = std::dynamic_pointer_cast<LayerContainerNode>(node);
    if (!volume) throw KLException(KLException::Bug, "volume is not a container").setMessage("addNewLayer", "LayerSet");
    position = writeEnvelope(sink, volume->sizeEstimate(), position, "volume tree",
                             [&](ByteStreamWriter& writer) { volume->assembleContents(writer); });
  }
  auto references = layer.packageReferences();
  // A layer without references still gets this envelope, written from an empty set, because the
  // walk in readSessions counts on one per layer in formats above 2.
  if (!references) references = BigPackageSet::make();
  auto byproducts = layer.byproductSet();
  const bool withByproducts = byproducts && byproducts->packageCount() > 0;
  // The extra 1 is the zero byte that separates the two sets. Estimates of 100 and 40 give 141;
  // with no byproducts, or an empty set of them, the result is 101 and neither separator nor
  // second set is written.
  uint64_t estimate = references->sizeEstimate() + 1 + (withByproducts ? byproducts->sizeEstimate() : 0);
  position = writeEnvelope(sink, estimate, position, "references", [&](ByteStreamWriter& writer) {
    references->assembleContents(writer);
    if (withByproducts) {
      writer.writeUInt8(0);
      byproducts->assembleContents(writer);
    }
  });
  return position;
}

void LayerSet::addNewLayer(const LayerSessionRef& layer) {
  addLayer(layer);
  uint64_t end = 0;
  // Tells whether end holds the real file length. If beginUpdating fails, end is still 0, and
  // truncating to it would wipe the file.
  bool started = false;
  try {
    beginUpdating();
    end = content()->eof();
    started = true;
    writeLayerEnvelopes(*layer, end);
    requireReadVersion(kRequiredReadVersion);
    // During setLayers the flag must stay as it was: if a failed rewrite is then taken back,
    // nothing has changed, and a flag left set would make the next failure impossible to undo.
    if (!rewriting_) changedSinceCommit_ = true;
  } catch (KLException& e) {
    // Taken back whole: the file ends where it ended, and the list forgets the layer.
    // The records the layer refers to stay in the data file for the clean-up to find.
    {
      std::lock_guard<std::mutex> lock(layersLock_);
      // The search runs from the back so that the entry just added goes, even if the same layer
      // also stands earlier. std::next(found).base() turns the reverse iterator into a forward one
      // at the same element: in [A, B], a match on B yields index 1.
      auto found = std::find(layers_.rbegin(), layers_.rend(), layer);
      if (found != layers_.rend()) layers_.erase(std::next(found).base());
    }
    if (started) {
      try {
        content()->setEof(end);
        content()->flush();
      } catch (const KLException& cut) {
        // A failed truncation is noted on the original exception, which remains the one thrown.
        e.setDetail(PlistValue(std::string(cut.reason())), "Truncation");
      }
    }
    nameFileIn(e);
    throw;
  }
}

void LayerSet::loadWhole(const LayerSessionRef& layer) {
  try {
    // Both calls are made for what they load; the returned references are not needed here.
    layer->growStumps();
    layer->packageReferences();
  } catch (KLException& e) {
    nameFileIn(e);
    throw;
  }
}

// A rewrite starts the file afresh, so it must go to a new copy: cutting the primary in
// place would lose every layer to a failure or a kill before the commit. The layer index
// is changed in place when it is read-only, or when its copy was over its copy budget as
// this open first changed it: the content being changed is then the primary, and stays
// so until close.
void LayerSet::refuseRewriteInPlace() {
  const auto& scribble = scribbleController();
  const auto& file = content();
  // Content that is the primary is harmless while merely being read, so all of these conditions
  // must hold before it counts as a change in place.
  const bool changingPrimary =
      updating() && file && file->isOpen() && file->isWritable() && file == scribble->primaryContent();
  if (!scribble->readOnly() && !changingPrimary) return;
  throw KLException(KLException::Bug, "layer index cannot be rewritten in place")
      .setDetail(std::string(scribble->readOnly() ? "the layer index is open for reading only"
                                                  : "the layer index is already being changed in place"),
                 "Explanation")
      .setClass("LayerSet")
      .setStrPath(scribble->primaryPath()->path());
}

void LayerSet::setLayers(const std::vector<LayerSessionRef>& layers) {
  refuseRewriteInPlace();
  // Everything the layers still need from the old file is read before the file is cut.
  for (const auto& layer : layers) loadWhole(layer);
  // Dropping the new copy also drops whatever was changed since the last commit, so a rewrite can
  // be taken back only if no such changes, and no earlier failed rewrite, came before it.
  const bool undoable = !changedSinceCommit_ && !rewriteFailed_;
  const bool savedNoCopy = scribbleController()->noCopy();
  forgetLayers();
  rewriting_ = true;
  try {
    // Must precede beginUpdating, which is where the working file is obtained; the old content is
    // not wanted in it.
    scribbleController()->setNoCopy(true);
    beginUpdating();
    // Repeats the earlier test because beginUpdating may settle on the primary only now. It has to
    // come before setEof, which cuts everything after the header.
    if (content() == scribbleController()->primaryContent())
      throw KLException(KLException::Bug, "layer index cannot be rewritten in place").setClass("LayerSet");
    content()->setEof(uint64_t(positionOfContent()));
    for (const auto& layer : layers) addNewLayer(layer);
  } catch (KLException& e) {
    rewriting_ = false;
    nameFileIn(e);
    takeBackRewrite(undoable, savedNoCopy, e);
    throw;
  }
  rewriting_ = false;
  changedSinceCommit_ = true;
}

// The rewrite went to a new copy of the file (no copy of the old content): dropping that
// copy leaves the file as it was, and reading it again gives the list that matches it.
void LayerSet::takeBackRewrite(bool undoable, bool savedNoCopy, KLException& failure) {
  // The copy is closed and abandoned before reading starts again, and the partly rewritten list is
  // cleared before readSessions appends to it. If the reread fails too, its reason is added to the
  // first failure and the set is marked so that commit refuses.
  if (undoable) {
    try {
      RepositoryFileController::close();
      abandon();
      scribbleController()->setNoCopy(savedNoCopy);
      beginReading();
      readHeader();
      forgetLayers();
      readSessions();
      return;
    } catch (const KLException& again) {
      failure.setDetail(PlistValue(again.reason()), "Reread");
    }
  }
  rewriteFailed_ = true;
}

void LayerSet::commit() {
  if (rewriteFailed_) {
    // Nothing of the half-written file may take the place of the committed one.
    RepositoryFileController::close();
    abandon();
    throw KLException(KLException::Bug, "layer index changed by a failed rewrite cannot be committed")
        .setClass("LayerSet")
        .setStrPath(scribbleController()->primaryPath()->path());
  }
  RepositoryFileController::commit();
  // Reached only when the base commit returns normally; after an exception the changes still count
  // as uncommitted.
  changedSinceCommit_ = false;
}

void LayerSet::didCommit() {
  RepositoryFileController::didCommit();
  // Ends the no-copy setting made by setLayers. A later addNewLayer appends after the existing
  // layers, so its working file needs the old content.
  scribbleController()->setNoCopy(false);
}

void LayerSet::replaceLayersInRange(size_t location, size_t length, const std::vector<LayerSessionRef>& replacements) {
  refuseRewriteInPlace();
  // The list is rebuilt from the file, so location and length refer to the layers stored there. A
  // bad range throws before the file is touched.
  forgetLayers();
  readSessions();
  auto list = layers();
  if (location > list.size() || length > list.size() - location) {
    throw KLException(KLException::Bug, "layer range out of range")
        .setDecimalDetail(long(location), "Index")
        .setLength(length)
        .setDecimalDetail(long(list.size()), "Count")
        .setMessage("replaceLayersInRange", "LayerSet");
  }
  // Layers about to be replaced are left unloaded, so one whose trees cannot be read does not
  // block its own replacement.
  for (size_t i = 0; i < list.size(); ++i)
    if (i < location || i >= location + length) loadWhole(list[i]);
  // Replacing location 1, length 2 of [A, B, C, D] with [X] gives [A, X, D]. A length of 0
  // inserts, and an empty replacement list deletes.
  list.erase(list.begin() + long(location), list.begin() + long(location + length));
  list.insert(list.begin() + long(location), replacements.begin(), replacements.end());
  setLayers(list);
}

// ---- Composites ----

std::shared_ptr<LayerRoot> LayerSet::compositeAllLayers() {
  const size_t n = count();
  if (n == 0) return nullptr;
  return compositeLayersFrom(0, int64_t(n) - 1, false);
}

std::shared_ptr<LayerRoot> LayerSet::compositeLayersFrom(int64_t first, int64_t last, bool includeDeleted) {
  std::optional<PlistDate> limit;
  // The bool form maps onto the date form: true sets the limit to the distant past, and false
  // passes no limit.
  if (includeDeleted) limit = LayerRoot::distantPast();
  return compositeLayersFrom(first, last, limit);
}

std::shared_ptr<LayerRoot> LayerSet::compositeLayersFrom(int64_t first, int64_t last,
                                                         const std::optional<PlistDate>& includeDeletedAfter) {
  // Reversed bounds are swapped, but last == first - 1 is kept as an empty range. So 3 to 1
  // becomes 1 to 3, while 3 to 2 skips the loop and yields a root seeded with an empty column.
  if (last >= 0 && last < first - 1) std::swap(first, last);
  if (first < 0 && last >= first) {
    throw KLException(KLException::Bug, "layer index out of range")
        .setDecimalDetail(long(first), "Index")
        .setMessage("compositeLayersFrom", "LayerSet");
  }
  LayerColumn column;
  // Runs from the highest index down, so the newest layer heads the column passed to
  // seedCompositeChildren. Stumps are grown first, and a failure there is given the file's path.
  for (int64_t i = last; i >= first; --i) {
    auto layer = layerAtIndex(size_t(i));
    try {
      layer->growStumps();
    } catch (KLException& e) {
      nameFileIn(e);
      throw;
    }
    column.push_back(layer->layerRoot());
  }
  auto root = LayerRoot::make();
  root->setCompositeDeletedItemsLimit(includeDeletedAfter);
  root->seedCompositeChildren(column);
  return root;
}

}  // namespace kavrell
