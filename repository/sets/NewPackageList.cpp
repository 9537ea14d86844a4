/*
 * Collects numbers in raw buffers, codes them once into chunks and writes these inline or as
 * separate list records. The first call that needs chunks_ runs encode, which trims, sorts when
 * asked and hands the buffers to Encoder; singleList then decides between inlineBytes and spilling
 * in assembledBytes. Numbers must be appended and the unordered flag set before that first call,
 * since neither drops a kept encoding; replaceDuplicates and remove do so when they change
 * something.
 */
#include "repository/sets/NewPackageList.h"

#include <algorithm>
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/CollectionAdditions.h"
#include "foundation/KLException.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/PackageList.h"

namespace kavrell {

namespace {

// Compares rather than subtracts: a difference such as 0xFFFFFFFF - 1 would not fit the int result
// and would turn the order round.
int compareNumbers(const void* a, const void* b) {
  const uint32_t x = *static_cast<const uint32_t*>(a);
  const uint32_t y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

// Delta-codes the numbers of a list, in buffer order, into chunks.
class NewPackageList::Encoder {
 public:
  Encoder(const std::vector<std::vector<uint32_t>>& lists, size_t firstRoom) : room_(firstRoom) {
    for (const auto& list : lists) {
      numbers_.insert(numbers_.end(), list.begin(), list.end());
      bufferEnds_.push_back(numbers_.size());
    }
  }

  // Walks all buffers as one sequence. When step only closed a full chunk it may answer the same
  // index, and the next round starts a new chunk with that number.
  std::vector<PackageListChunk> run() {
    size_t g = 0;
    size_t buffer = 0;
    while (g < numbers_.size()) {
      while (g >= bufferEnds_[buffer]) ++buffer;
      g = step(g, bufferEnds_[buffer]);
    }
    if (open_) closeChunk();
    return std::move(chunks_);
  }

 private:
  // Codes the number at g; answers the index of the next number to code.
  size_t step(size_t g, size_t bufferEnd) {
    const uint32_t u = numbers_[g];
    if (!open_) {
      openChunk(g);
      storeBigEndian32(bytes_.data(), u);
      used_ = 4;
      advance(u);
      return g + 1;
    }
    const int32_t d = int32_t(u - previous_);
    if (d == 1 && runOpen_ && runCount_ < kLongestRun) {
      ++runCount_;
      // The operand is rewritten in place, so a longer run takes no more room. At counts 2 and 3
      // it briefly holds 0xFFFE and 0xFFFF; opensRun has checked that the run reaches 4, so it
      // ends at 0 or more. kLongestRun is 65535 + 4, the most it can express.
      storeBigEndian16(bytes_.data() + runPosition_, uint16_t(runCount_ - 4));
      advance(u);
      return g + 1;
    }
    uint8_t code[5];
    size_t length = 0;
    // A run needs u and the next three numbers in a row, because its operand counts from 4; the
    // look-ahead stops at the buffer's end. So 10 to 15 becomes 00 00 00 0A FF 00 01: the 10
    // whole, then a run of five.
    const bool opensRun = d == 1 && room_ - used_ >= 3 && g + 3 < bufferEnd && numbers_[g + 1] == u + 1 &&
                          numbers_[g + 2] == u + 2 && numbers_[g + 3] == u + 3;
    if (opensRun) {
      code[0] = 0xFF;
      storeBigEndian16(code + 1, 0);
      length = 3;
    } else if (d >= 0 && d <= 0x7F) {
      code[0] = uint8_t(d);
      length = 1;
    } else if (d >= 0x80 && d <= 0x3FFFFF) {
      code[0] = uint8_t(0x80 + (d >> 16));
      storeBigEndian16(code + 1, uint16_t(d));
      length = 3;
    } else if (d < 0 && d >= -0x3DFFFF) {
      // -5 gives C0 00 05, as +300 gives 80 01 2C above. The limit 0x3DFFFF keeps the first byte
      // at 0xFD or less, leaving 0xFE and 0xFF for the full number and the run.
      code[0] = uint8_t(0xC0 + ((-d) >> 16));
      storeBigEndian16(code + 1, uint16_t(-d));
      length = 3;
    } else {
      code[0] = 0xFE;
      storeBigEndian32(code + 1, u);
      length = 5;
    }
    if (length > room_ - used_) {
      const size_t rawEnd = closeChunk();
      // A raw chunk may already hold u and more; go on after what it holds.
      return rawEnd > g ? rawEnd : g;
    }
    std::memcpy(bytes_.data() + used_, code, length);
    runOpen_ = opensRun;
    if (opensRun) {
      runPosition_ = used_ + 1;
      runCount_ = 1;
    }
    used_ += length;
    advance(u);
    return g + 1;
  }

  void openChunk(size_t g) {
    bytes_.assign(room_, 0);
    chunkStart_ = g;
    represented_ = 0;
    runOpen_ = false;
    open_ = true;
  }

  void advance(uint32_t u) {
    previous_ = u;
    ++represented_;
  }

  // Records the open chunk and answers the index after the last number it holds.
  size_t closeChunk() {
    PackageListChunk chunk;
    size_t end = chunkStart_ + represented_;
    if (used_ == room_ && room_ / 4 >= represented_) {
      // A full chunk of long codes: the raw numbers store at least as many.
      const size_t entries = room_ / 4;
      chunk.bytes.assign(entries * 4, 0);
      for (size_t i = 0; i < entries && chunkStart_ + i < numbers_.size(); ++i) {
        storeBigEndian32(chunk.bytes.data() + 4 * i, numbers_[chunkStart_ + i]);
      }
      chunk.compression = PackageList::kRawCompression;
      end = std::min(numbers_.size(), chunkStart_ + entries);
    } else {
      chunk.bytes.assign(bytes_.begin(), bytes_.begin() + used_);
      chunk.compression = PackageList::kDeltaCompression;
    }
    chunks_.push_back(std::move(chunk));
    open_ = false;
    runOpen_ = false;
    room_ = kChunkRoom;
    return end;
  }

  std::vector<uint32_t> numbers_;
  std::vector<size_t> bufferEnds_;
  std::vector<PackageListChunk> chunks_;
  std::vector<uint8_t> bytes_;
  size_t room_;
  size_t used_ = 0;
  size_t chunkStart_ = 0;
  size_t represented_ = 0;
  uint32_t previous_ = 0;
  bool open_ = false;
  bool runOpen_ = false;
  size_t runPosition_ = 0;
  uint32_t runCount_ = 0;
};

NewPackageList::NewPackageList(NewListContainer* container) : NewListContent(container) {}

NewPackageList::NewPackageList(NewListContainer* container, std::vector<uint8_t> listData, int compression,
                               bool listOfLists)
    : NewListContent(container), listFlags_(listOfLists ? 1 : 0) {
  PackageListChunk chunk;
  chunk.bytes = std::move(listData);
  chunk.compression = compression;
  chunks_.push_back(std::move(chunk));
  encoded_ = true;
}

void NewPackageList::append(uint32_t number) {
  if (packageLists_.empty()) {
    packageLists_.emplace_back();
    appendCapacity_ = kFirstBufferBytes / 4;
  } else if (packageLists_.back().size() >= appendCapacity_) {
    if (appendCapacity_ * 4 < kLargestBufferBytes) {
      // Capacities go 4, 8, 16 and on up to 131072 entries. After trimLists the capacity is the
      // exact size, so a list of 1 would double to 2; the minimum lifts it to 4.
      appendCapacity_ = std::max<size_t>(appendCapacity_ * 2, kFirstBufferBytes / 4);
    } else {
      packageLists_.emplace_back();
      appendCapacity_ = kLargestBufferBytes / 4;
    }
  }
  auto& buffer = packageLists_.back();
  if (buffer.capacity() < appendCapacity_) buffer.reserve(appendCapacity_);
  buffer.push_back(number);
  ++count_;
}

bool NewPackageList::iterateNumbers(const PackageListIterator::NumberBlock& block) {
  bool stop = false;
  for (const auto& buffer : packageLists_) {
    for (uint32_t number : buffer) {
      block(number, false, stop);
      if (stop) return true;
    }
  }
  return false;
}

void NewPackageList::addPackageReferencesToSorter(PackageReferenceSorting& sorter, int packageType) {
  for (const auto& buffer : packageLists_) {
    for (uint32_t number : buffer) sorter.sortPackage(number, packageType);
  }
}

void NewPackageList::trimLists() {
  if (packageLists_.empty()) return;
  packageLists_.back().shrink_to_fit();
  appendCapacity_ = packageLists_.back().size();
}

// Sorts each buffer by itself, not the list as a whole: the numbers may step back where a further
// buffer begins, which the downward and full codes can express.
void NewPackageList::orderUnordered() {
  for (auto& buffer : packageLists_) {
    if (buffer.size() >= 2) PreferredSort(buffer.data(), buffer.size(), sizeof(uint32_t), compareNumbers);
  }
}

void NewPackageList::encode() {
  trimLists();
  if (unordered_) orderUnordered();
  size_t firstRoom = kChunkRoom;
  if (!packageLists_.empty()) {
    // For one buffer the room covers the worst coding, 4 bytes and then 5 for each further number:
    // 7 numbers get 28 + 4 + 4 = 36 bytes and need at most 34. Such a list stays in one chunk
    // unless kChunkRoom cuts the room.
    const size_t length = packageLists_.size() == 1 ? packageLists_[0].size() * 4 : kLargestBufferBytes;
    firstRoom = std::min(kChunkRoom, length + 4 * (length / 16) + 4);
  }
  chunks_ = Encoder(packageLists_, firstRoom).run();
  encoded_ = true;
}

const std::vector<PackageListChunk>& NewPackageList::compressedChunks() {
  if (!encoded_) encode();
  return chunks_;
}

bool NewPackageList::singleList() {
  const auto& chunks = compressedChunks();
  if (chunks.empty()) return true;
  if (chunks.size() > 1) return false;
  if (holdsSpilledLists_) return true;
  const unsigned lists = container() ? container()->listCount() : 0;
  // With three lists in the container, a chunk of up to 10922 bytes stays inline.
  return chunks[0].bytes.size() <= kChunkRoom / (lists ? lists : 1);
}

uint64_t NewPackageList::sizeEstimate() const {
  // Encoding is done once and kept; asking for the size is the first step of writing.
  auto* self = const_cast<NewPackageList*>(this);
  const auto& chunks = self->compressedChunks();
  if (self->singleList()) return (chunks.empty() ? 0 : chunks[0].bytes.size()) + 6;
  // The list of lists: its first number takes 4 bytes, each further one at most 5.
  return 5 * uint64_t(chunks.size()) + 8;
}

std::vector<uint8_t> NewPackageList::inlineBytes() {
  const auto& chunks = compressedChunks();
  std::vector<uint8_t> out(4);
  if (chunks.empty()) {
    storeBigEndian16(out.data(), 0);
    storeBigEndian16(out.data() + 2, uint16_t(listFlags_ & PackageList::kListOfListsFlag));
    return out;
  }
  const PackageListChunk& chunk = chunks[0];
  const size_t count =
      chunk.compression == PackageList::kRawCompression ? chunk.bytes.size() / 4 : chunk.bytes.size();
  if (count > 0xFFFF) {
    throw KLException(KLException::Bug, "package list chunk too long").setLength(chunk.bytes.size());
  }
  out.resize(4 + chunk.bytes.size());
  // The count is in numbers for raw data but in bytes for delta code: 7 bytes of delta code begin
  // 00 07 00 10.
  storeBigEndian16(out.data(), uint16_t(count));
  storeBigEndian16(out.data() + 2, uint16_t((listFlags_ & PackageList::kListOfListsFlag) |
                                            (chunk.compression << PackageList::kCompressionShift)));
  if (!chunk.bytes.empty()) std::memcpy(out.data() + 4, chunk.bytes.data(), chunk.bytes.size());
  return out;
}

// Each call that spills writes its list records anew, so call it once for each record written.
std::vector<uint8_t> NewPackageList::assembledBytes() {
  if (singleList()) return inlineBytes();
  if (!container()) throw KLException(KLException::Bug, "package list without container cannot spill");
  // Each chunk becomes a list record; the container holds the list of their numbers.
  // A chunk of a list of lists keeps the list-of-lists bit, so readers follow it.
  NewPackageList spilled(container());
  for (const auto& chunk : compressedChunks()) {
    // The record numbers stay in chunk order because spilled is not marked unordered; sorting them
    // could shuffle the parts of the list.
    spilled.append(container()->writeListRecord(chunk.bytes, chunk.compression, listOfLists()));
  }
  spilled.setListFlags(PackageList::kListOfListsFlag);
  spilled.holdsSpilledLists_ = true;
  // If the record numbers fill several chunks themselves, those are spilled in turn. Each chunk
  // shrinks to one number of at most 5 bytes, so the levels come to an end.
  return spilled.assembledBytes();
}

void NewPackageList::assembleContents(ByteStreamWriter& writer) {
  const std::vector<uint8_t> bytes = assembledBytes();
  writer.writeBytes(bytes.data(), bytes.size());
}

bool NewPackageList::replaceDuplicates(const DuplicatePackagesIndex& index) {
  reconstitute();
  trimLists();
  bool replaced = false;
  for (auto& buffer : packageLists_) {
    for (uint32_t& number : buffer) {
      // Takes one step only: with 9 -> 3 and 3 -> 2 in the index, 9 becomes 3. Repeated numbers
      // are kept, so count_ stands.
      const uint32_t original = index.originalOfPackage(number);
      if (original != 0 && original != number) {
        number = original;
        replaced = true;
      }
    }
  }
  if (replaced) forgetEncoding();
  return replaced;
}

bool NewPackageList::remove(uint32_t number) {
  reconstitute();
  trimLists();
  uint64_t removed = 0;
  for (auto& buffer : packageLists_) {
    const size_t before = buffer.size();
    buffer.erase(std::remove(buffer.begin(), buffer.end(), number), buffer.end());
    removed += before - buffer.size();
  }
  if (removed == 0) return false;
  // Emptied buffers go, so that back() below has content and a list with nothing left starts again
  // at 4 entries on the next append.
  packageLists_.erase(std::remove_if(packageLists_.begin(), packageLists_.end(),
                                     [](const std::vector<uint32_t>& b) { return b.empty(); }),
                      packageLists_.end());
  appendCapacity_ = packageLists_.empty() ? 0 : packageLists_.back().size();
  count_ -= removed;
  forgetEncoding();
  return true;
}

}  // namespace kavrell
