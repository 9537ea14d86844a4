// LayerSession: one layer of an archive, the result of one capture (or of a merge,
// repair or transfer that made a layer). It ties together the layer's session record,
// its item tree (a LayerRoot that points back here) and the set of records the layer
// refers to.
//
// Main record (the layer's first envelope in the layer index): u32 big-endian session
// package number, then the root's node record with every volume written as a stump
// (while writingTreeStump() is set, volumes answer type 6 and no subnodes).
// References record: the reference set's stored form; then, only when the layer has
// by-products, a version byte 0 and the by-product set.
//
// A layer read from the layer index holds volume stumps and unread references; the
// layer set records where their envelopes lie (layerCatalogOffset, packageIndexOffset)
// and they are read on first use. A read that fails leaves the position in place, so
// the next use reads (and fails) again: a failed read is never taken for "nothing
// there", and a rewrite of the layer index fails instead of dropping a layer's trees.
//
// Ownership and threads: held by shared_ptr (make the layer with the static factories).
// The layer owns its root; the owner (the layer set) is held weakly. Queries may come
// from any thread: the session record is read once at a time and kept; references are
// loaded on the main queue (inline when the caller is on it), so loads of all layers are
// serialised; stumps grow under the root's layerLock; the duplicate-data state has its
// own lock. Writing the main record must not overlap another thread's use of the tree.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "repository/io/ReadableContent.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerPicking.h"
#include "catalog/layer/SessionIdentifier.h"

namespace kavrell {

class BigPackageSet;
class ByteStreamReader;
class ByteStreamWriter;
class ContentPackageInfo;
class DispatchElastic;
class LayerRoot;
class LayerSet;
class PackageNumberSet;
class PackageSource;
class SessionPackage;
class SessionStatistics;

class LayerSession : public LayerPicking, public WritableContent, public std::enable_shared_from_this<LayerSession> {
 public:
  using Completion = std::function<void()>;

  // The key under which changes of duplicateData() are posted to the default
  // NotificationCenter (object: this layer as a const void*; user information "new":
  // the value stored).
  static constexpr const char* kDuplicateDataKey = "duplicateData";
  // The problem a slicer reports for a damaged layer.
  static constexpr const char* kDamagedSliceProblem = "repair discovered missing/damaged content";
  // Maximum content length of the layer index's envelopes.
  static constexpr uint64_t kMaxEnvelopeContent = 0xFFFFF0;

  // An empty layer: session package number 0, a new empty root, an empty reference set.
  static std::shared_ptr<LayerSession> make();
  // A layer of a session record (a SessionPackage read back, or a NewSessionPackage
  // being written): its package number, a new empty root, no references yet. Any other
  // kind of record raises "Bug".
  static std::shared_ptr<LayerSession> makeWithSessionInfo(std::shared_ptr<ContentPackageInfo> info);
  // A layer read from its main record: the session package number and the root (volumes
  // read as stumps).
  static std::shared_ptr<LayerSession> makeWithReader(ByteStreamReader& reader);

  ~LayerSession() override;
  LayerSession(const LayerSession&) = delete;
  LayerSession& operator=(const LayerSession&) = delete;

  // ---- Main record ----
  // Writing a layer whose session package number is 0 raises "Bug" "layer does not
  // reference a valid session package". writingTreeStump() is cleared however writing ends.
  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;
  bool writingTreeStump() const { return writingTreeStump_.load(); }

  // ---- Tree and owner ----
  std::shared_ptr<LayerRoot> layerRoot() const;
  // Stores the root and points it back at this layer.
  void setLayerRoot(std::shared_ptr<LayerRoot> root);
  std::shared_ptr<LayerSet> owner() const;
  void setOwner(const std::shared_ptr<LayerSet>& owner);
  // The owner's record source; nullptr without owner.
  std::shared_ptr<PackageSource> packageSource() const;

  uint32_t sessionPackageNumber() const { return sessionPackageNumber_.load(); }
  void setSessionPackageNumber(uint32_t number) { sessionPackageNumber_.store(number); }
  // Used when a repair rewrites the session record.
  void repairSessionPackageNumber(uint32_t number) { sessionPackageNumber_.store(number); }

  // ---- Session record and what it tells ----
  // The session record, read through the owner's record source on first use and kept.
  // A failed read raises and keeps nothing (the next call reads again). Null while there
  // is nothing to read: no session package number yet, or no owner with a record source
  // (the queries below then answer 0, none or false).
  std::shared_ptr<ContentPackageInfo> sessionInfo() const;
  // Replaces the record (a SessionPackage or a NewSessionPackage; null forgets it). Any
  // other kind of record raises "Bug".
  void setSessionInfo(std::shared_ptr<ContentPackageInfo> info);
  // The record when it is a SessionPackage read back, else null.
  std::shared_ptr<SessionPackage> sessionPackage() const;
  SessionIdentifier sessionID() const;
  uint32_t sessionNumber() const override;
  uint32_t sliceGeneration() const;
  std::shared_ptr<const SessionStatistics> statistics() const;
  std::optional<PlistDate> sessionDate() const override;
  uint32_t sessionOrder() const;
  std::optional<std::map<std::string, PlistDate>> specialDates() const;
  bool incomplete() const;  // the record has flag 0x0100
  bool damaged() const;     // the record has flag 0x0002
  bool sliceBroken() const { return damaged(); }
  std::optional<std::string> readableSliceProblem() const;
  // By session identifier.
  bool isEqual(const LayerSession& other) const;
  uint64_t hash() const;

  // ---- Record references ----
  // The references, loaded once from the layer index when the layer set recorded where
  // they lie (null for a layer of an index without references). Without an open layer
  // index: a new set holding only the session package number, not kept.
  std::shared_ptr<BigPackageSet> packageReferences();
  void setPackageReferences(std::shared_ptr<BigPackageSet> set);
  // The by-products, after loading the references.
  std::shared_ptr<BigPackageSet> byproductSet();
  void setByproductSet(std::shared_ptr<BigPackageSet> set);
  // The references no older layer of the owner has (cached; the oldest layer answers its
  // references themselves).
  std::shared_ptr<BigPackageSet> uniqueReferences();
  // The references an older layer has too (cached); null when there are none.
  std::shared_ptr<BigPackageSet> sharedPackageSet();

  // ---- What the stack slicer asks ----
  std::shared_ptr<BigPackageSet> completePackageSet() { return packageReferences(); }
  std::shared_ptr<BigPackageSet> slicePackageSet() { return uniqueReferences(); }
  // The by-products as they stand, without loading.
  std::shared_ptr<BigPackageSet> detritusPackageSet() const;
  // The members of slicePackageSet() whose index class has its bit set in the mask
  // (empty for mask 0); "Bug" without the archive's package index to classify them.
  std::shared_ptr<PackageNumberSet> packageSetForClasses(uint8_t classMask);

  // ---- Volume trees ----
  // Replaces every volume stump of the root by the volume tree read from the layer
  // index, holding the root's layerLock. A failure raises and leaves the position of the
  // first tree not yet read, so a later call reads it again.
  void growStumps();
  int64_t layerCatalogOffset() const { return layerCatalogOffset_.load(); }
  void setLayerCatalogOffset(int64_t offset) { layerCatalogOffset_.store(offset); }
  int64_t packageIndexOffset() const { return packageIndexOffset_.load(); }
  void setPackageIndexOffset(int64_t offset) { packageIndexOffset_.store(offset); }

  // ---- Building the tree ----
  // Places a folder (or, for a one-component identifier, a volume) with directory
  // record `packageNumber` under the client. Answers true when nothing is in the way (a
  // missing parent, nothing there, or a strut, client or record-less volume that the new
  // node replaces, taking over its subnodes); false when a folder or a volume with a
  // record is there already. A preflight changes nothing.
  bool insertDirectoryIdentifier(const DirectoryIdentifier& identifier, uint32_t packageNumber,
                                 const ClientIdentifierRef& client, bool preflight);

  // ---- Duplicate data ----
  // The share of the layer's references that older layers hold too, against those plus
  // the data records only this layer added. Before the calculation has ended: 0, and the
  // calculation is started.
  double duplicateData();
  // Starts the calculation unless it ran or runs; the completion (may be empty) runs on
  // the main queue once the value is stored, completions in the order they were given.
  // A calculation that fails is logged and stores nothing: its completions still run,
  // duplicateDataCalculated() stays false and the next request calculates again.
  void startDuplicateDataCalculationWhenComplete(Completion completion);
  bool duplicateDataCalculated();

 private:
  struct Passkey {};

 public:
  explicit LayerSession(Passkey);

 private:
  void adoptRoot(std::shared_ptr<LayerRoot> root);
  std::shared_ptr<ContentPackageInfo> readSessionInfo() const;
  std::shared_ptr<BigPackageSet> loadPackageReferences();
  double calculateDuplicateData();
  void finishDuplicateDataCalculation(std::optional<double> value);
  static DispatchElastic& duplicateDataDispatcher();

  // Session record.
  mutable std::mutex infoLock_;      // guards sessionInfo_
  mutable std::mutex infoLoadLock_;  // one read of the record at a time
  mutable std::shared_ptr<ContentPackageInfo> sessionInfo_;

  // Reference sets.
  mutable std::mutex setsLock_;      // guards the four sets
  std::shared_ptr<BigPackageSet> referenceSet_;
  std::shared_ptr<BigPackageSet> uniqueSet_;
  std::shared_ptr<BigPackageSet> sharedSet_;
  std::shared_ptr<BigPackageSet> byproductSet_;

  // Duplicate data.
  std::mutex duplicateDataLock_;
  int duplicateDataState_ = 0;  // 0 not started, 1 running, 2 done
  double duplicateData_ = 0;
  std::vector<Completion> duplicateDataCompletions_;

  mutable std::atomic<bool> writingTreeStump_{false};
  std::atomic<uint32_t> sessionPackageNumber_{0};
  mutable std::mutex linkLock_;      // guards owner_ and layerRoot_
  std::weak_ptr<LayerSet> owner_;
  std::shared_ptr<LayerRoot> layerRoot_;
  std::atomic<int64_t> layerCatalogOffset_{0};
  std::atomic<int64_t> packageIndexOffset_{0};
};

using LayerSessionRef = std::shared_ptr<LayerSession>;

}  // namespace kavrell
