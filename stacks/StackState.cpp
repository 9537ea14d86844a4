/*
 * Holds a stack's slices in two maps by session number, complete and incomplete, and carries them
 * through two formats. The object list is a version record followed by each slice and its parts;
 * the keyed archive is one dictionary per map. Both ways of reading end in addSlice, which picks
 * the map by asking the slice itself. The classes of a format have to be registered before it is
 * read: registerObjectClasses serves the object list, registerForKeyedCoding the archive.
 */
#include "stacks/StackState.h"

#include <mutex>

#include "foundation/KLException.h"
#include "platform/KeyedArchiver.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ObjectBatch.h"

namespace kavrell {
namespace {

constexpr uint8_t kEarliestVersion = 1;

KLException unexpectedObject(size_t index) {
  KLException e(KLException::Data, "unexpected object in stack state");
  e.setDetail(PlistValue(uint64_t(index)), "Index");
  e.setFlag(".DataBad");
  return e;
}

// The entries of the older state files: read past, never kept.
class OlderStateEntry : public WritableContent, public ReadableContent {
 public:
  // The length and the bytes have to be consumed although nothing is kept, so that the reader
  // stands at the next object afterwards.
  explicit OlderStateEntry(ByteStreamReader& reader) {
    reader.readVersionForObject(StackState::kOlderEntryClassName, 1, 1);
    reader.referenceToBytes(reader.readUInt32());
  }
  uint64_t sizeEstimate() const override { return 0; }
  void assembleContents(ByteStreamWriter&) override {
    throw KLException(KLException::Bug, "older stack state entries are never written");
  }
};

// The map is ordered by its key, so the slices come out by rising session number.
std::vector<Slice::Ref> valuesOf(const std::map<uint32_t, Slice::Ref>& slices) {
  std::vector<Slice::Ref> values;
  values.reserve(slices.size());
  for (const auto& [number, slice] : slices) values.push_back(slice);
  return values;
}

Slice::Ref find(const std::map<uint32_t, Slice::Ref>& slices, uint32_t number) {
  auto found = slices.find(number);
  return found == slices.end() ? nullptr : found->second;
}

// Dictionary keys have to be strings, so session 7 is stored under "7"; addArchivedSlices checks
// that key against the slice again.
PlistDictionary archivedSlices(const std::map<uint32_t, Slice::Ref>& slices) {
  PlistDictionary dictionary;
  for (const auto& [number, slice] : slices) dictionary[std::to_string(number)] = PlistValue(PlistObjectRef(slice));
  return dictionary;
}

// Adds the slices of a decoded dictionary; a key that is not a session number or a value
// that is not a slice refuses the whole state.
void addArchivedSlices(StackState& state, const PlistValue& value) {
  const PlistDictionary* dictionary = value.dictionary();
  // An absent or foreign value adds nothing and is no error, so an archive without one of the keys
  // still decodes.
  if (!dictionary) return;
  for (const auto& [key, element] : *dictionary) {
    const PlistObjectRef* object = element.object();
    auto slice = object ? std::dynamic_pointer_cast<const Slice>(*object) : nullptr;
    // The tests run in this order for a reason: ten digits at most always fit 64 bits, so stoull
    // can neither throw nor overflow. Comparing at that width also refuses "4294967303", which
    // would turn into 7 if cut to 32 bits.
    if (!slice || key.empty() || key.size() > 10 || key.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(key) != slice->sessionNumber()) {
      KLException e(KLException::Data, "unexpected object in stack state");
      e.setFlag(".DataBad");
      throw e;
    }
    // Decoded objects arrive as const while the maps hold mutable slices. The slice lands where
    // its own incomplete() says, whichever dictionary it came from.
    state.addSlice(std::const_pointer_cast<Slice>(slice));
  }
}

}  // namespace

StackState::StackState(ByteStreamReader& reader) { reader.readVersionForObject(kClassName, kEarliestVersion, kVersion); }

void StackState::assembleContents(ByteStreamWriter& writer) { writer.writeUInt8(kVersion); }

void StackState::registerObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    Slice::registerObjectClasses();
    ObjectBatchClasses::registerClass<StackState>(kClassName);
    ObjectBatchClasses::registerClass<OlderStateEntry>(kOlderEntryClassName);
  });
}

// Expects the state record first, then runs of one slice followed by its parts. With state, slice,
// part, part, slice, the second slice at index 4 closes the run from 1 up to 4, and the last call
// closes the one from 4 to 5. A part before any slice, or an object of another class, refuses the
// whole list.
StackState::Ref StackState::stateFromObjects(const Objects& objects) {
  // An older state file is known by its first object and answers null, which callers can tell from
  // damage, since that raises.
  if (!objects.empty() && std::dynamic_pointer_cast<OlderStateEntry>(objects.front())) return nullptr;
  auto state = objects.empty() ? nullptr : std::dynamic_pointer_cast<StackState>(objects.front());
  if (!state) throw unexpectedObject(0);
  size_t runStart = 0;
  auto closeRun = [&](size_t end) {
    // Index 0 is the state record, so 0 can stand for "no slice seen yet".
    if (runStart == 0) return;
    state->addSlice(Slice::sliceFromObjects(Objects(objects.begin() + long(runStart), objects.begin() + long(end))));
  };
  for (size_t i = 1; i < objects.size(); ++i) {
    if (std::dynamic_pointer_cast<Slice>(objects[i])) {
      closeRun(i);
      runStart = i;
    } else if (runStart == 0 || !std::dynamic_pointer_cast<SlicePart>(objects[i])) {
      throw unexpectedObject(i);
    }
  }
  // No further slice follows to close the last run.
  closeRun(objects.size());
  return state;
}

std::vector<std::shared_ptr<WritableContent>> StackState::asObjects() const {
  registerObjectClasses();
  std::vector<std::shared_ptr<WritableContent>> objects;
  objects.push_back(std::make_shared<StackState>());  // the record holds nothing but its version
  // Nothing in the list marks where the incomplete slices begin; addSlice sorts them out again on
  // reading.
  for (const auto* side : {&slices_, &incompleteSlices_}) {
    for (const auto& [number, slice] : *side) {
      std::vector<std::shared_ptr<WritableContent>> sliceObjects = slice->asObjects();
      objects.insert(objects.end(), sliceObjects.begin(), sliceObjects.end());
    }
  }
  return objects;
}

// ---- Slices ----

void StackState::addSlice(const Slice::Ref& slice) {
  // A slice replaces an earlier one of its session number in its own map only, so one session may
  // be present in both maps.
  if (!slice) return;
  (slice->incomplete() ? incompleteSlices_ : slices_)[slice->sessionNumber()] = slice;
}

void StackState::addSlices(const std::vector<Slice::Ref>& slices) {
  for (const auto& slice : slices) addSlice(slice);
}

// Removal goes by session number and clears both maps, whichever of them the given slice belongs
// to.
void StackState::removeSlices(const std::vector<Slice::Ref>& slices) {
  for (const auto& slice : slices) {
    if (!slice) continue;
    slices_.erase(slice->sessionNumber());
    incompleteSlices_.erase(slice->sessionNumber());
  }
}

std::vector<Slice::Ref> StackState::slices() const { return valuesOf(slices_); }
std::vector<Slice::Ref> StackState::incompleteSlices() const { return valuesOf(incompleteSlices_); }
Slice::Ref StackState::sliceForSessionNumber(uint32_t number) const { return find(slices_, number); }
Slice::Ref StackState::incompleteSliceForSessionNumber(uint32_t number) const {
  return find(incompleteSlices_, number);
}

// Looks at complete slices only. With sessions 1, 3 and 5 and the number 3, order 1 finds 5, order
// -1 finds 1 and order 0 finds 3; another order finds nothing.
std::vector<Slice::Ref> StackState::slicesRelativeToSessionNumber(uint32_t number, int order) const {
  std::vector<Slice::Ref> found;
  for (const auto& [sessionNumber, slice] : slices_) {
    const bool wanted = (order == 1 && sessionNumber > number) || (order == -1 && sessionNumber < number) ||
                        (order == 0 && sessionNumber == number);
    if (wanted) found.push_back(slice);
  }
  return found;
}

int64_t StackState::physicalSize() const {
  int64_t size = 0;
  for (const auto* side : {&slices_, &incompleteSlices_}) {
    for (const auto& [number, slice] : *side) size += slice->physicalSize();
  }
  return size;
}

std::string StackState::description() const {
  return std::string(kClassName) + "(" + std::to_string(slices_.size()) + " slices, " +
         std::to_string(incompleteSlices_.size()) + " incomplete)";
}

// ---- Keyed coding ----

void StackState::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeObject(archivedSlices(slices_), kSlicesKey);
  coder.encodeObject(archivedSlices(incompleteSlices_), kIncompleteSlicesKey);
}

void StackState::registerForKeyedCoding() {
  static std::once_flag once;
  std::call_once(once, [] {
    Slice::registerForKeyedCoding();
    registerArchivedClass(kClassName, {"NSObject"}, [](KeyedUnarchiver& coder) -> PlistObjectRef {
      auto state = std::make_shared<StackState>();
      // The set has to name the classes nested inside the dictionaries too, which is why the slice
      // parts and arrays are listed beside the slices.
      const KeyedUnarchiver::ClassSet allowed{"NSDictionary", "NSMutableDictionary", "NSNumber", Slice::kClassName,
                                              SlicePart::kClassName, "NSArray"};
      addArchivedSlices(*state, coder.decodeObject(kSlicesKey, allowed));
      addArchivedSlices(*state, coder.decodeObject(kIncompleteSlicesKey, allowed));
      return state;
    });
  });
}

}  // namespace kavrell
