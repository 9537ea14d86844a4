/*
 * Stores a list of objects as one header envelope followed by one envelope per object, in list
 * order, and reads such a batch back. The header carries the table mode, the object count, the
 * distinct class names and a table giving each object its class. Writing encodes the objects in
 * parallel and puts them out through a serial queue, since each position depends on the lengths
 * before it; reading fetches envelopes in order on the calling thread and decodes them in
 * parallel. Classes must be registered beforehand, as the writer looks up names by type and the
 * reader looks up makers by name. In both directions the first failure stops further work and is
 * raised again on the caller's thread.
 */
#include "repository/io/ObjectBatch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/io/EnvelopeSink.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

using namespace ObjectBatchFormat;

// ---- Class table ----

namespace {

struct ClassTable {
  // One lock covers both maps, so a lookup never sees a class entered in one and not yet in the
  // other.
  std::mutex lock;
  std::map<std::string, ObjectBatchClasses::Make> byName;
  std::unordered_map<std::type_index, std::string> byType;
};

ClassTable& classTable() {
  static ClassTable* table = new ClassTable;  // used by static registrations and at exit
  return *table;
}

}  // namespace

// Registering a name again replaces its maker. Registering one type under a second name makes new
// batches carry that second name, while the first name still finds its maker for batches already
// stored.
void ObjectBatchClasses::registerClass(const std::string& name, const std::type_info& type, Make make) {
  ClassTable& table = classTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.byName[name] = std::move(make);
  table.byType[std::type_index(type)] = name;
}

std::optional<std::string> ObjectBatchClasses::nameOfObject(const WritableContent& object) {
  ClassTable& table = classTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // The object's dynamic type must match exactly: a subclass of a registered class is not found
  // unless it is registered itself.
  auto found = table.byType.find(std::type_index(typeid(object)));
  if (found == table.byType.end()) return std::nullopt;
  return found->second;
}

std::optional<ReadableClass> ObjectBatchClasses::classNamed(const std::string& name) {
  ClassTable& table = classTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.byName.find(name);
  if (found == table.byName.end()) return std::nullopt;
  return ReadableClass{name, found->second};
}

namespace {

// Raises a sink's or source's content limit for the duration of a batch.
template <class Holder>
class LargeContentScope {
 public:
  explicit LargeContentScope(Holder& holder) : holder_(holder), saved_(holder.maxContentLength()) {
    holder_.setMaxContentLength(kLargestMaxContentLength);
  }
  // Runs on exceptions as well, so a failed batch leaves the holder with the limit it had before.
  ~LargeContentScope() { holder_.setMaxContentLength(saved_); }
  LargeContentScope(const LargeContentScope&) = delete;
  LargeContentScope& operator=(const LargeContentScope&) = delete;

 private:
  Holder& holder_;
  uint64_t saved_;
};

[[noreturn]] void raiseBadBatch(const std::string& reason, uint64_t position) {
  throw KLException(KLException::Data, reason).setFilePosition(position).setFlag(".DataBad");
}

// The first failure of several workers; later ones are dropped.
struct FirstFailure {
  std::mutex lock;
  std::exception_ptr failure;
  // Lets workers ask for a failure without taking the lock. It is set after the exception is
  // stored, under the same lock, so whoever sees it and then calls raiseIfAny finds the exception.
  std::atomic<bool> failed{false};

  void record(std::exception_ptr e) {
    std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = std::move(e);
    failed.store(true);
  }
  void raiseIfAny() {
    std::lock_guard<std::mutex> guard(lock);
    if (failure) std::rethrow_exception(failure);
  }
};

// ---- Writing ----

struct ClassAssignment {
  std::vector<std::string> names;  // distinct, in order of first appearance
  std::vector<uint32_t> classOf;   // per object
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> runs;  // per class: (location, length)
  size_t runCount = 0;             // runs of every class but 0
};

// For objects of classes A A B A the names are A, B, the indexes 0 0 1 0, and the runs (0,2) and
// (3,1) for A and (2,1) for B. Only B's run is counted, giving a runCount of 1, because class 0 is
// not written in run mode.
ClassAssignment assignClasses(const std::vector<std::shared_ptr<WritableContent>>& objects) {
  ClassAssignment assignment;
  std::map<std::string, uint32_t> indexOfName;
  assignment.classOf.reserve(objects.size());
  for (const auto& object : objects) {
    if (!object) throw KLException(KLException::Bug, "object batch holds no object");
    std::optional<std::string> name = ObjectBatchClasses::nameOfObject(*object);
    if (!name) {
      const WritableContent& unregistered = *object;
      throw KLException(KLException::Bug, "object batch class not registered")
          .setClass(readableClassName(typeid(unregistered)));
    }
    auto [entry, added] = indexOfName.emplace(*name, uint32_t(assignment.names.size()));
    if (added) assignment.names.push_back(*name);
    assignment.classOf.push_back(entry->second);
  }
  assignment.runs.resize(assignment.names.size());
  for (size_t i = 0; i < assignment.classOf.size(); ++i) {
    const uint32_t k = assignment.classOf[i];
    auto& runs = assignment.runs[k];
    // When the object before has the same class, that class's last run ends right here, so
    // lengthening it keeps the run contiguous.
    if (i > 0 && assignment.classOf[i - 1] == k) {
      ++runs.back().second;
    } else {
      runs.emplace_back(uint32_t(i), 1);
      if (k != 0) ++assignment.runCount;
    }
  }
  return assignment;
}

// For 1000 objects with a single run of a second class, indexes cost 4000 bytes and runs 1 * 8 + 2
// * 4 = 16, so runs win. Ten objects alternating between two classes cost 10 as indexes and 5 * 8
// + 8 = 48 as runs. A tie goes to indexes. One-byte indexes cannot overflow: fewer than 256
// objects have fewer than 256 classes.
uint8_t chooseMode(const ClassAssignment& assignment, size_t count) {
  const uint8_t indexMode = count < 256 ? kModeIndex8 : kModeIndex32;
  const uint64_t indexCost = uint64_t(count) * (indexMode == kModeIndex32 ? 4 : 1);
  const uint64_t runCost = uint64_t(assignment.runCount) * 8 + assignment.names.size() * 4;
  return runCost < indexCost ? kModeRuns : indexMode;
}

void writeClassTable(ByteStreamWriter& writer, const ClassAssignment& assignment, uint8_t mode) {
  if (mode == kModeRuns) {
    // Class 0 is left out: the reader gives it to each object that no run covers. The reader also
    // expects a run count for each later class, in the order of the names.
    for (size_t k = 1; k < assignment.runs.size(); ++k) {
      writer.writeUInt32(uint32_t(assignment.runs[k].size()));
      for (const auto& [location, length] : assignment.runs[k]) {
        writer.writeUInt32(location);
        writer.writeUInt32(length);
      }
    }
    return;
  }
  for (uint32_t k : assignment.classOf) {
    if (mode == kModeIndex8) {
      writer.writeUInt8(uint8_t(k));
    } else {
      writer.writeUInt32(k);
    }
  }
}

uint64_t writeHeader(EnvelopeSink& sink, const std::vector<std::shared_ptr<WritableContent>>& objects,
                     uint64_t position) {
  const ClassAssignment assignment = assignClasses(objects);
  const uint8_t mode = chooseMode(assignment, objects.size());
  std::vector<std::string> allNames;
  allNames.reserve(objects.size());
  for (uint32_t k : assignment.classOf) allNames.push_back(assignment.names[k]);
  // The 5 bytes are the mode and the count. Four bytes per object hold either index table, and
  // also the runs, which are chosen only when they cost less than the indexes. The names are
  // estimated once per object though each distinct one is written once.
  const uint64_t size = StringArrayValueSizeEstimate(allNames) + 4 * uint64_t(objects.size()) + 5;

  SinkEnvelopeRef envelope = sink.sinkEnvelopeOfSize(size);
  if (!envelope) throw KLException(KLException::Bug, "envelope sink gave no envelope");
  std::shared_ptr<ContentWriter> writer = envelope->contentWriterWithEncoder(sink.byteStreamEncoder());
  writer->writeUInt8(mode);
  writer->writeUInt32(uint32_t(objects.size()));
  writer->writeStringArray(assignment.names);
  writeClassTable(*writer, assignment, mode);
  writer->close();
  sink.writeEnvelope(*envelope, position);
  return position + envelope->physicalLength();
}

// Called from several workers at once on one sink and one coder, so both must bear concurrent use
// here.
SinkEnvelopeRef encodeObject(EnvelopeSink& sink, WritableContent& object, const std::shared_ptr<ByteStreamCoder>& coder) {
  SinkEnvelopeRef envelope = sink.sinkEnvelopeOfSize(object.sizeEstimate());
  if (!envelope) throw KLException(KLException::Bug, "envelope sink gave no envelope");
  std::shared_ptr<ContentWriter> writer = envelope->contentWriterWithEncoder(coder);
  object.assembleContents(*writer);
  writer->close();
  return envelope;
}

}  // namespace

uint64_t writeSomeObjects(EnvelopeSink& sink, const std::vector<std::shared_ptr<WritableContent>>& objects,
                          uint64_t position) {
  LargeContentScope<EnvelopeSink> scope(sink);
  // Written on the calling thread before anything is queued. An empty entry or an unregistered
  // class therefore raises before the batch has put out a byte; a later failure can leave the
  // header and some objects behind in the sink.
  uint64_t next = writeHeader(sink, objects, position);

  struct Shared {
    FirstFailure failure;
    // Sized once before the blocks are queued, so the slots never move. Slot i belongs to its
    // encoder until semaphore i is signalled, and to the writer afterwards.
    std::vector<SinkEnvelopeRef> envelopes;
    std::vector<DispatchSemaphore> encoded;
    // Touched only on the serial queue while blocks run, and by the caller before and after them,
    // so it needs no lock.
    uint64_t next = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->envelopes.resize(objects.size());
  shared->encoded.resize(objects.size());
  shared->next = next;
  std::shared_ptr<ByteStreamCoder> coder = sink.byteStreamEncoder();
  std::shared_ptr<EnvelopeSink> sinkHold = sink.shared_from_this();

  DispatchQueue workers = DispatchQueue::global(DispatchPriority::Default);
  DispatchQueue writerQueue = DispatchQueue::serial("envelope.sink.objects");
  for (size_t i = 0; i < objects.size(); ++i) {
    std::shared_ptr<WritableContent> object = objects[i];
    workers.async([shared, sinkHold, object, coder, i] {
      if (!shared->failure.failed.load()) {
        try {
          shared->envelopes[i] = encodeObject(*sinkHold, *object, coder);
        } catch (...) {
          shared->failure.record(std::current_exception());
        }
      }
      // Signalled on success, failure and skip alike. Without it the writer block would wait
      // forever, and the caller with it.
      shared->encoded[i].signal();
    });
    writerQueue.async([shared, sinkHold, i] {
      // Waiting in list order keeps the envelopes in that order, whichever encoder finishes first.
      shared->encoded[i].wait();
      SinkEnvelopeRef envelope = std::move(shared->envelopes[i]);
      // After a failure the remaining blocks still run, but only to consume their signals; nothing
      // more is written.
      if (shared->failure.failed.load() || !envelope) return;
      try {
        sinkHold->writeEnvelope(*envelope, shared->next);
        shared->next += envelope->physicalLength();
      } catch (...) {
        shared->failure.record(std::current_exception());
      }
    });
  }
  // The queue is serial, so this empty block runs after all the writes, and each of those has
  // waited for its encoder. Only then may the raised content limit be put back and the final
  // position be read.
  writerQueue.sync([] {});
  shared->failure.raiseIfAny();
  return shared->next;
}

// ---- Reading ----

namespace {

// The class index of each object, as the header tells it.
class ClassResolver {
 public:
  // Checks the whole table while reading it, so that classOf can answer without checks for objects
  // below the count.
  ClassResolver(ByteStreamReader& reader, uint8_t mode, uint32_t count, size_t nameCount, uint64_t position)
      : mode_(mode), count_(count), nameCount_(nameCount), position_(position) {
    if (mode == kModeRuns) {
      readRuns(reader);
    } else {
      readIndexes(reader);
    }
  }

  uint32_t classOf(uint32_t object) const {
    if (mode_ != kModeRuns) return indexes_[object];
    // The last run that starts at or before the object.
    auto after = std::upper_bound(runs_.begin(), runs_.end(), object,
                                  [](uint32_t value, const Run& run) { return value < run.location; });
    // With runs covering 2 to 4 and 8, object 4 finds the first run and lies within it, object 6
    // finds the same run but is past its end and gets class 0, and object 1 has no run before it.
    if (after == runs_.begin()) return 0;
    const Run& run = *(after - 1);
    return object < run.end ? run.classIndex : 0;
  }

 private:
  struct Run {
    uint32_t location;
    uint32_t end;
    uint32_t classIndex;
  };

  void readIndexes(ByteStreamReader& reader) {
    const uint64_t width = mode_ == kModeIndex32 ? 4 : 1;
    // The indexes lie in the header: a count they cannot fill is damage, found before
    // anything is allocated for it.
    if (uint64_t(count_) * width > reader.remaining()) raiseBadBatch("object batch class table underrun", position_);
    indexes_.reserve(count_);
    for (uint32_t i = 0; i < count_; ++i) {
      const uint32_t k = mode_ == kModeIndex32 ? reader.readUInt32() : reader.readUInt8();
      // The answer is later used directly to index the class list, so an index without a name has
      // to stop here.
      if (k >= nameCount_) raiseBadBatch("object batch class index beyond the names", position_);
      indexes_.push_back(k);
    }
  }

  void readRuns(ByteStreamReader& reader) {
    // Objects outside the runs fall to class 0, which needs a name as well. The loop below starts
    // at 1 and would not notice an empty list.
    if (nameCount_ == 0) raiseBadBatch("object batch class index beyond the names", position_);
    for (size_t k = 1; k < nameCount_; ++k) {
      const uint32_t runCount = reader.readUInt32();
      if (uint64_t(runCount) * 8 > reader.remaining()) raiseBadBatch("object batch class table underrun", position_);
      for (uint32_t r = 0; r < runCount; ++r) {
        const uint32_t location = reader.readUInt32();
        const uint32_t length = reader.readUInt32();
        // Added in 64 bits: location 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass.
        // Once this holds, the 32-bit end stored below cannot overflow.
        if (uint64_t(location) + length > count_) raiseBadBatch("object batch run beyond the batch", position_);
        // Empty runs cover no object and are dropped; one at 3 within a run from 2 to 5 would
        // otherwise count as an overlap.
        if (length > 0) runs_.push_back(Run{location, location + length, uint32_t(k)});
      }
    }
    // Runs arrive grouped by class, but the binary search in classOf needs them by location.
    // Sorting also lets the overlap test compare neighbours alone; runs that merely touch pass,
    // since the end is exclusive.
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.location < b.location; });
    // Every object has one class: runs of a sound batch never overlap.
    for (size_t i = 1; i < runs_.size(); ++i) {
      if (runs_[i].location < runs_[i - 1].end) raiseBadBatch("object batch runs overlap", position_);
    }
  }

  uint8_t mode_;
  uint32_t count_;
  size_t nameCount_;
  uint64_t position_;
  std::vector<uint32_t> indexes_;
  std::vector<Run> runs_;
};

struct BatchHeader {
  uint32_t count = 0;
  std::vector<ReadableClass> classes;
  std::optional<ClassResolver> resolver;
  uint64_t next = 0;
};

// Reads the fields in the order writeHeader puts them. All names are resolved here, so an unknown
// class fails the batch before any object is read, even if no object uses it.
BatchHeader readHeader(EnvelopeSource& source, uint64_t position) {
  BatchHeader header;
  SourceEnvelopeRef envelope = source.sourceEnvelopeAt(position);
  std::shared_ptr<ContentReader> reader = envelope->contentReaderWithDecoder(source.byteStreamDecoder());
  try {
    const uint8_t mode = reader->readVersionForObject(source.className(), kModeIndex32, kModeRuns);
    header.count = reader->readUInt32();
    std::vector<std::string> names = reader->readStringArray().value_or(std::vector<std::string>());
    for (const std::string& name : names) {
      std::optional<ReadableClass> objectClass = ObjectBatchClasses::classNamed(name);
      if (!objectClass) {
        throw KLException(KLException::Data, "object batch class unknown").setClass(name).setFlag(".DataBad");
      }
      header.classes.push_back(std::move(*objectClass));
    }
    // An empty batch gets no resolver, so callers must turn away a count of 0 before asking for
    // classes.
    if (header.count > 0) header.resolver.emplace(*reader, mode, header.count, names.size(), position);
  } catch (KLException& e) {
    // A header that does not read (a mode out of range included) is a damaged batch.
    if (e.name() == KLException::Data) e.setFlag(".DataBad");
    // A failure that already carries a position keeps it, as it may be more exact than the
    // header's start.
    if (!e.details().count("Position")) e.setFilePosition(position);
    throw;
  }
  reader->close();
  header.next = position + envelope->physicalLength();
  return header;
}

}  // namespace

std::vector<std::shared_ptr<ReadableContent>> readSomeObjectsAtPosition(EnvelopeSource& source, uint64_t position) {
  LargeContentScope<EnvelopeSource> scope(source);
  BatchHeader header = readHeader(source, position);
  if (header.count == 0) return {};

  // Allocated apart from the list, so a worker can fill its slot while the list grows and moves
  // its pointers. The list is not sized from the count, which may be damaged.
  struct Slot {
    std::shared_ptr<ReadableContent> object;
  };
  auto failure = std::make_shared<FirstFailure>();
  std::vector<std::shared_ptr<Slot>> slots;
  std::shared_ptr<ByteStreamCoder> decoder = source.byteStreamDecoder();
  const uint64_t end = source.endPosition();
  DispatchGroup decoding;
  DispatchQueue workers = DispatchQueue::global(DispatchPriority::Default);
  uint64_t next = header.next;
  try {
    for (uint32_t i = 0; i < header.count && !failure->failed.load(); ++i) {
      // Each object takes at least one envelope: a count beyond the file is damage.
      if (end != 0 && next >= end) raiseBadBatch("object batch shorter than its count", next);
      SourceEnvelopeRef envelope = source.sourceEnvelopeAt(next);
      next += envelope->physicalLength();
      const ReadableClass& objectClass = header.classes[header.resolver->classOf(i)];
      auto slot = std::make_shared<Slot>();
      slots.push_back(slot);
      decoding.async(workers, [failure, slot, envelope, decoder, objectClass] {
        try {
          std::shared_ptr<ContentReader> reader = envelope->contentReaderWithDecoder(decoder);
          slot->object = objectClass.make(*reader);
          reader->close();
        } catch (...) {
          failure->record(std::current_exception());
        }
      });
    }
  } catch (...) {
    // Lets the decoders already started finish before the content limit is restored. The failure
    // from this thread is the one raised, even if a decoder has recorded its own.
    decoding.wait();
    throw;
  }
  decoding.wait();
  // Must come before the objects are collected: after a decoding failure the list may be short or
  // hold empty slots.
  failure->raiseIfAny();
  std::vector<std::shared_ptr<ReadableContent>> objects;
  objects.reserve(slots.size());
  for (auto& slot : slots) objects.push_back(std::move(slot->object));
  return objects;
}

}  // namespace kavrell
