#include "stacks/StackState.h"

#include <mutex>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ObjectBatch.h"

namespace kavrell {

StackStateEntry::StackStateEntry(ByteStreamReader& reader) {
  reader.readVersionForObject(kClassName, kVersion, kVersion);
  const uint32_t length = reader.readUInt32();
  const uint8_t* bytes = reader.referenceToBytes(length);
  bytes_.assign(bytes, bytes + length);
}

void StackStateEntry::assembleContents(ByteStreamWriter& writer) {
  writer.writeUInt8(kVersion);
  writer.writeUInt32(uint32_t(bytes_.size()));
  writer.writeBytes(bytes_.data(), bytes_.size());
}

void StackState::registerObjectClasses() {
  static std::once_flag once;
  std::call_once(once, [] { ObjectBatchClasses::registerClass<StackStateEntry>(StackStateEntry::kClassName); });
}

StackState::Ref StackState::stateFromObjects(const Objects& objects) {
  auto state = std::make_shared<StackState>();
  state->entries_.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    auto entry = std::dynamic_pointer_cast<StackStateEntry>(objects[i]);
    if (!entry) {
      KLException e(KLException::Data, "unexpected object in stack state");
      e.setDetail(PlistValue(uint64_t(i)), "Index");
      e.setFlag(".DataBad");
      throw e;
    }
    state->entries_.push_back(entry->bytes());
  }
  return state;
}

std::vector<std::shared_ptr<WritableContent>> StackState::asObjects() const {
  registerObjectClasses();
  std::vector<std::shared_ptr<WritableContent>> objects;
  objects.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].size() > kMaxEntryBytes) {
      KLException e(KLException::Bug, "stack state entry too large");
      e.setDetail(PlistValue(uint64_t(i)), "Index");
      e.setLength(entries_[i].size());
      throw e;
    }
    objects.push_back(std::make_shared<StackStateEntry>(entries_[i]));
  }
  return objects;
}

}  // namespace kavrell
