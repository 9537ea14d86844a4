// DumpCommand: the data hash section: the used slots and adjunct entries, the histogram
// of records and probe distances over the table, the summary, the entries not yet
// hashed and the negative hash map.
#include <cinttypes>

#include "commands/DumpCommand.h"
#include "commands/DumpText.h"
#include "commands/Dumper.h"
#include "repository/package/DataHash.h"
#include "repository/package/NegativeChecksumMap.h"
#include "repository/package/RepositoryPackage.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// The arguments must be a 64-bit number, the 64-bit checksum and the 32-bit package, in that
// order. Slots, adjunct entries and unhashed entries all use it, so their columns line up.
constexpr const char* kEntryLine = "%9" PRIu64 ": {0x%016" PRIx64 "} %u";

}  // namespace

// Flags 0x0001 (entries), 0x0002 (summary) and 0x0004 (histogram) share a single pass over the
// table, so any of them costs the full scan. 0x0010 and 0x0008 add separate sections after it.
void DumpCommand::dumpTheHash(uint16_t flags) {
  const auto hash = repository()->dataHash();
  Dumper& out = *rootDumper_;
  if (flags & 0x0007) {
    out.blankLine();
    out.blankLine();
    if (flags & 0x0001) out.line("hash table:");
    const uint32_t size = hash->hashSize();
    auto status = newDumpStatus("Dumping hash entries");
    status->setProgressMinMax(0, int64_t(size));
    dumptext::HashHistogram histogram(size);
    uint64_t used = 0;
    for (uint32_t slot = 0; slot < size; ++slot) {
      status->setProgressLongLong(int64_t(slot));
      const DataHash::Entry entry = hash->readFileEntryAtIndex(slot);
      // Package number 0 marks an empty slot, which is neither printed nor counted.
      if (entry.package != 0) {
        if (flags & 0x0001) out.formattedLine(kEntryLine, uint64_t(slot), entry.checksum, entry.package);
        const uint32_t home = hash->homeSlot(entry.checksum);
        // The distance from the home slot wraps round the end of the table: with 100 slots, a home
        // of 98 and an entry in slot 1, it is 100 - 98 + 1 = 3.
        histogram.add(slot, slot >= home ? slot - home : size - home + slot);
        ++used;
      }
      cancelOrPauseCheckpoint();
    }
    if ((flags & 0x0001) && hash->cacheCount() > 0) {
      out.blankLine();
      out.line("adjunct hash entries:");
      for (uint32_t i = 0; i < hash->cacheCount(); ++i) {
        const DataHash::Entry entry = hash->readCacheEntryAtIndex(i);
        out.formattedLine(kEntryLine, uint64_t(i), entry.checksum, entry.package);
      }
    }
    if ((flags & 0x0004) && histogram.hasRecords()) {
      status->setTaskDescription("Dumping hash histogram");
      out.blankLine();
      out.line("hash histogram:");
      for (const auto& line : histogram.lines()) out.line(line);
    }
    if (flags & 0x0002) {
      out.blankLine();
      out.formattedLine("hash entries: %" PRIu64 " (%" PRIu64 "+%u)", used, used, 0u);
      out.formattedLine("hash file size: %u", size);
      // A table of size 0 prints 0.0 instead of dividing by zero; 25 used slots of 200 print as
      // 12.5%.
      out.formattedLine("full: %.1f%%", size == 0 ? 0.0 : double(used) * 100.0 / double(size));
    }
    cancelOrPauseCheckpoint();
  }
  if (flags & 0x0010) {
    // The ranges are fetched as a whole first, since the heading gives their number before any
    // entry is printed.
    const auto ranges = hash->unhashedPackageRanges();
    out.blankLine();
    out.blankLine();
    out.formattedLine("unhashed entries: %" PRId64 " entries in %zu sets", hash->unhashedPackageCount(), ranges.size());
    auto status = newDumpStatus("Dumping unhashed entries");
    status->setProgressMinMax(0, int64_t(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) {
      out.blankLine();
      out.formattedLine("unhashed[%zu]:", i);
      hash->processUnhashedEntries(ranges[i], [&](uint32_t package, uint64_t checksum, uint64_t entryNumber) {
        out.formattedLine(kEntryLine, entryNumber, checksum, package);
        return false;
      });
      cancelOrPauseCheckpoint();
      status->incrementProgress();
    }
  }
  if (flags & 0x0008) {
    const auto map = hash->negativeMap();
    // Without a map the size is 0, so the heading reports 0 bits and the loop doesn't run.
    const uint64_t bits = map ? map->size() : 0;
    out.blankLine();
    out.formattedLine("negative map: %" PRIu64 " bits", bits);
    auto status = newDumpStatus("Dumping negative hash map");
    status->setProgressMinMax(0, int64_t(bits));
    // One row covers 64 bits and is labelled in hex with its first bit. Bit 70 is in row 00000040,
    // as the seventh mark of the first group of eight.
    for (uint64_t group = 0; group < bits; group += 64) {
      status->setProgressLongLong(int64_t(group));
      // Bit n is asked as the checksum n, whose bit index is n itself below 2^29.
      std::string marks;
      bool any = false;
      for (uint64_t bit = 0; bit < 64; ++bit) {
        if (bit % 8 == 0) marks += ' ';
        // In a last row that is only partly filled, bits past the end print as '_' without the map
        // being asked.
        const bool member = group + bit < bits && map->isMember(group + bit);
        marks += member ? '*' : '_';
        any = any || member;
      }
      // Rows without a member are left out, so a jump in the labels means empty rows.
      if (!any) continue;
      out.formattedLine("%08" PRIx64 ":%s", group, marks.c_str());
      cancelOrPauseCheckpoint();
    }
  }
}

}  // namespace kavrell
