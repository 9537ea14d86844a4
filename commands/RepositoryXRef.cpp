/*
 * Records how an archive's packages are described and which packages each one refers to, finds the
 * referrers of a package, and keeps the table in a file. References are gathered per referring
 * package through sorters; xref then inverts them, and until it has run no referrers are found. A
 * serial queue orders the changes to simple descriptions, while a mutex guards the inverted table
 * and the layer sets. The file holds counts followed by custom descriptions, simple descriptions,
 * references and layer sets; reading depends on that order. The inverted table is not stored but
 * computed again after loading.
 */
#include "commands/RepositoryXRef.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "commands/IndexStringPair.h"
#include "commands/IndexStringPairBatch.h"
#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "platform/Utf8.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/ObjectBatch.h"
#include "repository/package/PackageSetSorter.h"
#include "repository/sets/BigPackageNumberEnumerator.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberEnumerator.h"
#include "repository/sets/SortedIndex.h"

namespace kavrell {

namespace {

// The sorters ask for a type with each number; this table passes the same one throughout.
constexpr int kReferenceType = 1;
// Tied to the mask 0xF in xref, which yields 0 to 15; the two must change together. It also bounds
// how many inversion tasks run at once.
constexpr unsigned kShardCount = 16;

const std::array<const char*, 7> kTypeNames = {"<Invalid>", "Data",    "List",   "File",
                                               "Directory", "Directory_legacy", "Session"};

// A text cut, at a character boundary, to what the string coding holds.
std::string clippedText(const std::string& text) {
  const bool utf8 = isValidUTF8(text);
  // Text that is not UTF-8 is stored as UTF-16: at most two bytes a byte.
  const size_t limit = utf8 ? RepositoryXRef::kMaxDescriptionBytes : RepositoryXRef::kMaxDescriptionBytes / 2;
  if (text.size() <= limit) return text;
  // The text is longer than the limit here, so text[cut] exists. Bytes of the form 10xxxxxx
  // continue a character: if the cut falls on the second byte of a two-byte character, it moves
  // back to the first, and the whole character is dropped.
  size_t cut = limit;
  while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

[[noreturn]] void raiseInvalidFile(const std::string& path, const std::string& why) {
  throw KLException(KLException::Data, RepositoryXRef::kInvalidFile)
      .setDetail(PlistValue(why), "Reason")
      .setStrPath(path)
      .setFlag(".DataBad");
}

}  // namespace

// ---- IndexedXRefSet ----

struct IndexedXRefSet::Entry {
  // Adds to the set beside it. Empty for an entry made by setSetForPackage, which can then be
  // looked up but not extended.
  std::shared_ptr<PackageSetSorter> sorter;
  std::shared_ptr<PackageNumberSet> set;
};

IndexedXRefSet::IndexedXRefSet()
    : IndexedXRefSet([](const std::shared_ptr<PackageNumberSet>& set) {
        return std::make_shared<PackageSetSorter>(set, PackageSetSorter::SetMap());
      }) {}

// An entry is built on the first request for its sorter. Set and sorter are made together, so what
// the sorter takes ends up in the set that lookups return.
IndexedXRefSet::IndexedXRefSet(SorterMaker maker) : index_(std::make_shared<SortedIndexObjects>()) {
  index_->setLazyObjectFactory([maker = std::move(maker)](uint32_t) -> SortedIndexObjects::Object {
    auto entry = std::make_shared<Entry>();
    entry->set = PackageNumberSet::make();
    entry->sorter = maker(entry->set);
    return entry;
  });
}

// Creates the entry if the package has none, so call it only to add references; setForPackage
// serves plain lookups.
std::shared_ptr<PackageSetSorter> IndexedXRefSet::sorterForPackage(uint32_t package) {
  auto entry = std::static_pointer_cast<Entry>(index_->lazyObjectForIndex(package));
  // An entry read from a file is for lookups only.
  if (!entry->sorter) throw KLException(KLException::Bug, "cross-reference entry takes no references");
  return entry->sorter;
}

// Leaves the index as it is: a package without an entry yields null, not an empty set.
std::shared_ptr<PackageNumberSet> IndexedXRefSet::setForPackage(uint32_t package) const {
  auto entry = std::static_pointer_cast<Entry>(index_->objectForIndex(package));
  return entry ? entry->set : nullptr;
}

// Stores an entry without a sorter, so a later sorterForPackage for this package throws.
void IndexedXRefSet::setSetForPackage(std::shared_ptr<PackageNumberSet> set, uint32_t package) {
  auto entry = std::make_shared<Entry>();
  entry->set = std::move(set);
  index_->setObject(entry, package);
}

// Shares the entries instead of copying them and does not merge sets: for a key present in both,
// the other's entry is put in place. Use it on tables with no key in common, as xref does.
void IndexedXRefSet::takeEntriesOf(const IndexedXRefSet& other) {
  other.index_->enumerateObjectsUsingBlock(
      [this](uint32_t key, const SortedIndexObjects::Object& object, bool&) { index_->setObject(object, key); });
}

// The set passed to the block may be null, because setSetForPackage accepts one; callers check for
// it.
void IndexedXRefSet::enumerateEntries(const EntryBlock& block) const {
  index_->enumerateObjectsUsingBlock([&block](uint32_t key, const SortedIndexObjects::Object& object, bool&) {
    if (object) block(key, std::static_pointer_cast<Entry>(object)->set);
  });
}

int64_t IndexedXRefSet::count() const { return index_->recordCount(); }

// ---- Table ----

RepositoryXRef::RepositoryXRef()
    : readerWriterQueue_(DispatchQueue::serial("xref")),
      customDesc_(std::make_shared<SortedIndexObjects>()),
      toRefs_(std::make_unique<IndexedXRefSet>()) {}

RepositoryXRef::~RepositoryXRef() {
  // Queued description changes refer to this table.
  readerWriterQueue_.sync([] {});
}

// Type 2 gives "List"; a number past the end of the table, such as 7, gives "<Invalid>" just as 0
// does.
std::string RepositoryXRef::typeName(uint32_t type) {
  return type < kTypeNames.size() ? kTypeNames[type] : kTypeNames[0];
}

// Saving and loading both call this first, as objects in the file are tied to their classes by
// these names. Repeated calls do nothing.
void RepositoryXRef::registerObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    ObjectBatchClasses::registerClass<IndexStringPairBatch>(IndexStringPairBatch::kClassName);
    ObjectBatchClasses::registerClass<CustomDescriptionBatch>(CustomDescriptionBatch::kClassName);
    ObjectBatchClasses::registerClass<IndexSetPairBatch>(IndexSetPairBatch::kClassName);
    ObjectBatchClasses::registerClass<StringSetPairBatch>(StringSetPairBatch::kClassName);
    ObjectBatchClasses::registerClass<IndexStringPair>(IndexStringPair::kClassName);
    ObjectBatchClasses::registerClass<CustomDescription>(CustomDescription::kClassName);
    ObjectBatchClasses::registerClass<IndexSetPair>(IndexSetPair::kClassName);
    ObjectBatchClasses::registerClass<StringSetPair>(StringSetPair::kClassName);
    ObjectBatchClasses::registerClass<PackageNumberSet>("PackageNumberSet");
    ObjectBatchClasses::registerClass<BigPackageSet>("BigPackageSet");
  });
}

// ---- Descriptions ----

void RepositoryXRef::setDescriptionOfPackage(uint32_t package, const std::string& type) {
  // Returns before the number is added. Reads go through the same serial queue, so they see
  // changes queued before them.
  readerWriterQueue_.async([this, package, type] {
    auto& set = simpleDesc_[type];
    if (!set) set = BigPackageSet::make();
    set->addPackage(package);
  });
}

void RepositoryXRef::setSimpleDescriptionOfPackages(const PackageNumberSet& packages, const std::string& type) {
  // The caller may change its set once this returns, while the queued block has yet to run; the
  // block therefore works on a copy.
  std::shared_ptr<PackageNumberSet> copy = BigPackageSet::make();
  packages.addAllPackagesToSet(copy.get());
  readerWriterQueue_.async([this, copy, type] {
    auto& set = simpleDesc_[type];
    if (!set) set = BigPackageSet::make();
    set->unionSet(copy.get());
  });
}

// Goes straight into the index under the package's number, without passing through the queue used
// for simple descriptions.
void RepositoryXRef::setDescriptionOfPackage(uint32_t package, uint32_t recordType, const std::string& text) {
  customDesc_->setObject(std::make_shared<CustomDescription>(package, clippedText(text), recordType), package);
}

std::shared_ptr<CustomDescription> RepositoryXRef::customDescriptionOfPackage(uint32_t package) const {
  return std::static_pointer_cast<CustomDescription>(customDesc_->objectForIndex(package));
}

// A custom text wins over a simple type. With several types the first in the map's order is taken:
// package 7 listed under both "Data" and "File" is described as "Data.7". Without either the
// result is empty.
std::optional<std::string> RepositoryXRef::descriptionOfPackage(uint32_t package) const {
  std::optional<std::string> description;
  readerWriterQueue_.sync([&] {
    if (auto custom = customDescriptionOfPackage(package)) {
      description = custom->description();
      return;
    }
    for (const auto& [type, set] : simpleDesc_) {
      if (set && set->containsPackage(package)) {
        description = type + "." + std::to_string(package);
        return;
      }
    }
  });
  return description;
}

// Copies the map but not the sets, which stay shared with the table.
std::map<std::string, std::shared_ptr<PackageNumberSet>> RepositoryXRef::simpleDescriptions() const {
  std::map<std::string, std::shared_ptr<PackageNumberSet>> copy;
  readerWriterQueue_.sync([&] { copy = simpleDesc_; });
  return copy;
}

int64_t RepositoryXRef::customDescriptionCount() const { return customDesc_->recordCount(); }

// ---- References ----

void RepositoryXRef::packageRefersToPackage(uint32_t package, uint32_t referenced) {
  toRefs_->sorterForPackage(package)->sortPackage(referenced, kReferenceType);
}

void RepositoryXRef::packageRefersToIndexSet(uint32_t package, const std::vector<uint32_t>& referenced) {
  auto sorter = toRefs_->sorterForPackage(package);
  for (uint32_t number : referenced) sorter->sortPackage(number, kReferenceType);
}

PackageReferenceSorting& RepositoryXRef::referenceSorterOfPackage(uint32_t package) {
  // The entry, and so its sorter, lives as long as the table.
  return *toRefs_->sorterForPackage(package);
}

std::shared_ptr<PackageNumberSet> RepositoryXRef::referencesFromPackage(uint32_t package) const {
  return toRefs_->setForPackage(package);
}

// Null before xref has run as well as for a package nobody refers to. References added after xref
// do not show until it runs again.
std::shared_ptr<PackageNumberSet> RepositoryXRef::referencesToPackage(uint32_t package) const {
  std::lock_guard<std::mutex> guard(lock_);
  return fromRefs_ ? fromRefs_->setForPackage(package) : nullptr;
}

// Inverts the table: every pair "a refers to b" becomes a in the set of b. Each task takes one
// referrer's set and spreads its numbers over the shards, which are joined once all tasks are
// done. References should be complete before the call.
void RepositoryXRef::xref() {
  // The shard sorters add at once under each set's lock: a sorter that defers its
  // additions to a queue would need one wait per referenced package before the sets
  // could be read, which dominates for the millions of records of a large archive.
  std::vector<std::shared_ptr<IndexedXRefSet>> shards;
  for (unsigned i = 0; i < kShardCount; ++i) shards.push_back(std::make_shared<IndexedXRefSet>());

  // Holds the enumeration back once 16 tasks are under way, so that a large table does not queue a
  // task for each of its referrers at once.
  DispatchSemaphore slots(kShardCount);
  DispatchGroup tasks;
  const DispatchQueue workers = DispatchQueue::global(DispatchPriority::Default);
  toRefs_->enumerateEntries([&](uint32_t referrer, const std::shared_ptr<PackageNumberSet>& set) {
    if (!set || !set->hasPackages()) return;
    slots.wait();
    // Captured by value, as the block's arguments are gone when the task runs; the shared pointers
    // keep shards and set alive.
    tasks.async(workers, [shards, referrer, set, slots] {
      auto numbers = set->packageEnumerator();
      for (uint32_t b = numbers->nextPackage(); b != PackageNumberSet::kEndOfPackages; b = numbers->nextPackage()) {
        // The low four bits choose the shard: package 35, 0x23, goes to shard 3 whoever refers to
        // it. A package's referrers thus gather in a single shard, and no key occurs in two of
        // them.
        shards[b & 0xF]->sorterForPackage(b)->sortPackage(referrer, kReferenceType);
      }
      slots.signal();
    });
  });
  // The shards may be read only after this, as tasks are still adding to them until then.
  tasks.wait();

  auto inverted = std::make_shared<IndexedXRefSet>();
  for (const auto& shard : shards) inverted->takeEntriesOf(*shard);
  {
    // The new table is complete before it is put in place, so a concurrent lookup sees either the
    // former one or the finished one.
    std::lock_guard<std::mutex> guard(lock_);
    fromRefs_ = std::move(inverted);
  }
  compact();
}

// Each part is reached in its own way: simple descriptions on their queue, the inverted table
// through a pointer copied under the lock, so that lookups need not wait while its sets are
// compacted.
void RepositoryXRef::compact() {
  customDesc_->compact();
  readerWriterQueue_.sync([this] {
    for (auto& entry : simpleDesc_) {
      if (entry.second) entry.second->compact();
    }
  });
  auto compactSet = [](uint32_t, const std::shared_ptr<PackageNumberSet>& set) {
    if (set) set->compact();
  };
  toRefs_->enumerateEntries(compactSet);
  std::shared_ptr<IndexedXRefSet> from;
  {
    std::lock_guard<std::mutex> guard(lock_);
    from = fromRefs_;
  }
  if (from) from->enumerateEntries(compactSet);
}

// ---- Chains of referrers ----

std::string RepositoryXRef::describe(uint32_t package) const {
  return descriptionOfPackage(package).value_or("<unknown>." + std::to_string(package));
}

// Gives one line per chain of referrers and prefix, each ending at a package nobody refers to or
// at a cycle. If 5 is referred to by 7 and 7 by 9, the prefix is extended by the description of 7,
// then of 9. If 5 also refers to 9, the line goes on with 5 and ends in "(cycle)".
std::vector<std::string> RepositoryXRef::linesFromPackage(uint32_t package, const std::vector<std::string>& prefixes) const {
  // Walked with a stack of its own (a chain may be as long as a damaged archive makes
  // it); the packages on the current chain cut a cycle.
  struct Frame {
    // One package on the current chain: prefixes hold the text of the chain so far, next is the
    // position of the first referrer not yet followed.
    uint32_t package;
    std::vector<std::string> prefixes;
    std::vector<uint32_t> referrers;
    size_t next = 0;
  };
  auto referrersOf = [this](uint32_t b) {
    auto set = referencesToPackage(b);
    return set ? set->allPackages() : std::vector<uint32_t>();
  };
  std::vector<std::string> lines;
  std::set<uint32_t> onChain = {package};
  std::vector<Frame> stack;
  stack.push_back(Frame{package, prefixes, referrersOf(package)});
  // Without referrers the prefixes come back unchanged, so the result is not empty.
  if (stack.back().referrers.empty()) return prefixes;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.referrers.size()) {
      // Taken off once its referrers are done: the same package may occur again in another chain,
      // where it is no cycle.
      onChain.erase(top.package);
      stack.pop_back();
      continue;
    }
    // The position moves on before the push below, which may relocate the frames; top must not be
    // used after that push.
    const uint32_t referrer = top.referrers[top.next++];
    std::vector<std::string> extended;
    for (const auto& prefix : top.prefixes) extended.push_back(prefix + " <- " + describe(referrer));
    // Checked before the referrer's own referrers are fetched; following it again would never end.
    if (onChain.count(referrer)) {
      for (auto& line : extended) lines.push_back(line + " (cycle)");
      continue;
    }
    std::vector<uint32_t> next = referrersOf(referrer);
    if (next.empty()) {
      lines.insert(lines.end(), extended.begin(), extended.end());
      continue;
    }
    onChain.insert(referrer);
    stack.push_back(Frame{referrer, std::move(extended), std::move(next)});
  }
  return lines;
}

void RepositoryXRef::logRefsToPackage(uint32_t package) const {
  Logr::log(kLogPlain, "");
  Logr::log(kLogPlain, describe(package));
  for (const auto& line : linesFromPackage(package, {" "})) Logr::log(kLogPlain, line);
}

// Returns a copy of the list, so the caller can walk it without the lock; the sets themselves are
// shared.
std::vector<std::shared_ptr<PackageNumberSet>> RepositoryXRef::layerRefs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return layerRefs_;
}

void RepositoryXRef::setLayerRefs(std::vector<std::shared_ptr<PackageNumberSet>> layerRefs) {
  std::lock_guard<std::mutex> guard(lock_);
  layerRefs_ = std::move(layerRefs);
}

// ---- The file ----

struct RepositoryXRef::Counts {
  // The defaults suit saving, which starts from the current version. When a version 0 file is
  // read, layers stays 0, as its header has no such count.
  uint32_t version = kFileVersion;
  uint32_t custom = 0;
  uint32_t simple = 0;
  uint32_t references = 0;
  uint32_t layers = 0;
};

namespace {

// Appends records to the object list in batches of about kBatchEstimateLimit bytes.
template <class Batch>
class BatchCollector {
 public:
  explicit BatchCollector(std::vector<std::shared_ptr<WritableContent>>& objects) : objects_(objects) {}
  // Hands over the last, partly filled batch. In saveToFile the scope of each collector therefore
  // has to end before objects of the next kind are added.
  ~BatchCollector() { close(); }
  void add(std::shared_ptr<IndexStringPair> pair) {
    // A batch is opened only for a record at hand, so a kind without records adds no empty batch.
    if (!open_) open_ = std::make_shared<Batch>();
    open_->addPair(std::move(pair));
    // Tested after adding, so a batch may pass the limit by its last record, and a record larger
    // than the limit still gets a batch.
    if (open_->estimate() > IndexStringPairBatch::kBatchEstimateLimit) close();
  }
  void close() {
    if (open_) objects_.push_back(std::move(open_));
    open_.reset();
  }

 private:
  std::vector<std::shared_ptr<WritableContent>>& objects_;
  std::shared_ptr<Batch> open_;
};

}  // namespace

// Collects all objects and counts first, since the header in front of them needs the totals, then
// writes a temporary file and renames it.
void RepositoryXRef::saveToFile(const std::string& path) const {
  registerObjectClasses();
  std::vector<std::shared_ptr<CustomDescription>> customs;
  customDesc_->enumerateObjectsUsingBlock([&](uint32_t key, const SortedIndexObjects::Object& object, bool&) {
    if (!object) return;
    auto custom = std::static_pointer_cast<CustomDescription>(object);
    // The loader files a custom description under the index stored in it, so that has to equal the
    // key it is kept under here.
    custom->setIndex(key);
    customs.push_back(custom);
  });
  // Empty objects were skipped above; a difference means the index counts a record that would be
  // missing from the file.
  if (int64_t(customs.size()) != customDesc_->recordCount()) throw KLException(KLException::Bug, "inconsistent count");
  // Ordered by text, with equal texts left in the order of enumeration. Loading does not depend on
  // this order, as each description carries its index.
  std::stable_sort(customs.begin(), customs.end(), [](const auto& a, const auto& b) {
    return a->string().value_or(std::string()) < b->string().value_or(std::string());
  });

  Counts counts;
  std::vector<std::shared_ptr<WritableContent>> objects;
  {
    BatchCollector<CustomDescriptionBatch> batches(objects);
    for (const auto& custom : customs) batches.add(custom);
  }
  // Counts records and not batches; the loader unpacks the batches before it compares.
  counts.custom = uint32_t(customs.size());
  {
    BatchCollector<StringSetPairBatch> batches(objects);
    for (const auto& [type, set] : simpleDescriptions()) {
      // A missing set is written as an empty one, so the number of records still matches the
      // count.
      batches.add(std::make_shared<StringSetPair>(type, set ? set->efficientSet() : PackageNumberSet::make()));
      ++counts.simple;
    }
  }
  {
    BatchCollector<IndexSetPairBatch> batches(objects);
    toRefs_->enumerateEntries([&](uint32_t package, const std::shared_ptr<PackageNumberSet>& set) {
      batches.add(std::make_shared<IndexSetPair>(package, set ? set->efficientSet() : PackageNumberSet::make()));
      ++counts.references;
    });
  }
  for (const auto& set : layerRefs()) {
    std::shared_ptr<WritableContent> object = set;
    // Keeps the place of a layer without a set, because layers are told apart only by their
    // position in the list.
    if (!object) object = PackageNumberSet::make();
    objects.push_back(std::move(object));
    ++counts.layers;
  }

  // Five big-endian 32-bit numbers: the version at 0, then the counts at 4, 8, 12 and 16. The
  // layer count comes last, after the 16 bytes that make up a version 0 header.
  std::array<uint8_t, kHeaderBytes> header{};
  storeBigEndian32(&header[0], counts.version);
  storeBigEndian32(&header[4], counts.custom);
  storeBigEndian32(&header[8], counts.simple);
  storeBigEndian32(&header[12], counts.references);
  storeBigEndian32(&header[16], counts.layers);

  // Written whole under another name first, so the path holds either the old file or
  // the complete new one.
  const std::string partial = path + ".partial";
  // A leftover from an interrupted save would make the exclusive creation below fail.
  std::remove(partial.c_str());
  auto file = WBFileContent::contentOfPath(partial);
  // Made new, never opened through something left in its place (a link included).
  file->createAndOpen(O_RDWR | O_EXCL, 0644);
  // On failure the partial file is closed and removed, and whatever stood at the path before stays
  // untouched.
  try {
    auto sink = std::make_shared<FileSink>(file);
    sink->writeRawData(header.data(), header.size(), 0, "unable to write cross-reference file");
    writeSomeObjects(*sink, objects, kHeaderBytes);
    file->close();
  } catch (...) {
    file->close();
    std::remove(partial.c_str());
    throw;
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    // Built before the remove, which may change errno and with it the reason reported.
    KLException failure = KLException::errnoWithName(KLException::IO, "unable to write cross-reference file");
    std::remove(partial.c_str());
    throw failure.setStrPath(path);
  }
}

// Loads the table and inverts it at once, so referrers can be looked up in the result straight
// away.
std::shared_ptr<RepositoryXRef> RepositoryXRef::xrefFromFile(const std::string& path) {
  std::shared_ptr<RepositoryXRef> table = tableFromFile(path);
  table->xref();
  return table;
}

// Loads without inverting: referencesToPackage returns null on the result until xref is called.
std::shared_ptr<RepositoryXRef> RepositoryXRef::tableFromFile(const std::string& path) {
  registerObjectClasses();
  auto file = WBFileContent::contentOfPath(path);
  file->openForReading();
  std::shared_ptr<RepositoryXRef> table;
  try {
    auto source = std::make_shared<FileSource>(file);
    std::array<uint8_t, kHeaderBytes> header{};
    // Only the shorter header can be demanded before the version is known; the longer one is
    // checked once the version calls for it.
    if (source->endPosition() < kVersion0HeaderBytes) raiseInvalidFile(path, "file shorter than its header");
    source->readSourceAt(0, kVersion0HeaderBytes, header.data(), "unable to read cross-reference file", nullptr);
    Counts counts;
    counts.version = loadBigEndian32(&header[0]);
    // Refused before anything else in the header is used, as a later version may arrange its
    // contents differently.
    if (counts.version > kFileVersion) raiseInvalidFile(path, "unknown version");
    const size_t headerBytes = counts.version == 0 ? kVersion0HeaderBytes : kHeaderBytes;
    if (counts.version != 0) {
      if (source->endPosition() < kHeaderBytes) raiseInvalidFile(path, "file shorter than its header");
      source->readSourceAt(kVersion0HeaderBytes, 4, &header[16], "unable to read cross-reference file", nullptr);
      counts.layers = loadBigEndian32(&header[16]);
    }
    counts.custom = loadBigEndian32(&header[4]);
    counts.simple = loadBigEndian32(&header[8]);
    counts.references = loadBigEndian32(&header[12]);

    std::vector<std::shared_ptr<ReadableContent>> objects;
    try {
      objects = readSomeObjectsAtPosition(*source, headerBytes);
    } catch (const KLException& failure) {
      // Only a failure of the data is turned into an invalid file, with the original kept as its
      // cause; others, such as a failed read, pass through as they are.
      if (failure.name() != KLException::Data) throw;
      KLException invalid(KLException::Data, kInvalidFile);
      throw invalid.setCause(failure).setStrPath(path).setFlag(".DataBad");
    }
    table = tableFromObjects(counts, objects);
    if (!table) raiseInvalidFile(path, "objects do not match the header");
  } catch (...) {
    file->close();
    throw;
  }
  file->close();
  return table;
}

// Returns null when number or kind of the objects do not fit the counts, which the caller turns
// into an invalid file. The four kinds are told apart by position alone.
std::shared_ptr<RepositoryXRef> RepositoryXRef::tableFromObjects(
    const Counts& counts, const std::vector<std::shared_ptr<ReadableContent>>& stream) {
  // Version 2 keeps its records in batches: they count one by one.
  std::vector<std::shared_ptr<ReadableContent>> objects;
  for (const auto& object : stream) {
    // In other versions a batch is not unpacked; it stays a single object and fails the type check
    // of the section it falls into.
    auto batch = counts.version == 2 ? std::dynamic_pointer_cast<IndexStringPairBatch>(object) : nullptr;
    if (!batch) {
      objects.push_back(object);
      continue;
    }
    for (const auto& pair : batch->pairs()) objects.push_back(pair);
  }
  // Added in 64 bits: in 32 bits, counts of 0xFFFFFFFF and 2 would wrap to 1 and could match a
  // short file.
  const uint64_t expected = uint64_t(counts.custom) + counts.simple + counts.references + counts.layers;
  // Checked before the loops, which index objects without a test of their own.
  if (objects.size() != expected) return nullptr;

  auto table = std::make_shared<RepositoryXRef>();
  size_t at = 0;
  for (uint32_t i = 0; i < counts.custom; ++i, ++at) {
    auto custom = std::dynamic_pointer_cast<CustomDescription>(objects[at]);
    if (!custom) return nullptr;
    table->customDesc_->setObject(custom, custom->index());
  }
  for (uint32_t i = 0; i < counts.simple; ++i, ++at) {
    auto simple = std::dynamic_pointer_cast<StringSetPair>(objects[at]);
    if (!simple) return nullptr;
    // Set directly and not through the queue, as no one else holds the table yet. If a type occurs
    // twice, the later set replaces the earlier.
    table->simpleDesc_[simple->string().value_or(std::string())] = simple->set();
  }
  for (uint32_t i = 0; i < counts.references; ++i, ++at) {
    auto entry = std::dynamic_pointer_cast<IndexSetPair>(objects[at]);
    // A StringSetPair also passes the cast to IndexSetPair, so it has to be refused separately;
    // otherwise a simple description in this section would be taken for a reference entry.
    if (!entry || std::dynamic_pointer_cast<StringSetPair>(entry)) return nullptr;
    table->toRefs_->setSetForPackage(entry->set(), entry->index());
  }
  std::vector<std::shared_ptr<PackageNumberSet>> layers;
  for (uint32_t i = 0; i < counts.layers; ++i, ++at) {
    auto set = std::dynamic_pointer_cast<PackageNumberSet>(objects[at]);
    if (!set) return nullptr;
    layers.push_back(set);
  }
  table->setLayerRefs(std::move(layers));
  return table;
}

}  // namespace kavrell
