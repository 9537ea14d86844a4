// DumpCommand: the sections of the position-keyed index files: the package index (its
// status words as the file holds them, and the entries the adjunct changes), the
// free-space map (holes by position and by size) and the two name indexes.
#include <cinttypes>

#include "commands/DumpCommand.h"
#include "commands/DumpText.h"
#include "commands/Dumper.h"
#include "foundation/WBFileContent.h"
#include "repository/package/AATree.h"
#include "repository/package/FillMap.h"
#include "repository/package/FillMapRecords.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageNames.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/SortedIndex.h"
#include "status/CommandStatus.h"

namespace kavrell {

namespace {

// Needs six readable bytes, most significant first: 00 00 00 00 10 01 gives 0x1001. The top 16
// bits of the result are always zero.
uint64_t bigEndian48(const uint8_t* bytes) {
  uint64_t word = 0;
  for (int i = 0; i < 6; ++i) word = (word << 8) | bytes[i];
  return word;
}

// Status words read from the file this many at a time.
constexpr size_t kWordsPerRead = 4096;

}  // namespace

// Reads the status words straight from the file's content and keeps them all, so that the adjunct
// section can compare them with what the index object answers. The scan runs whatever the flags
// are, since the summary takes its counts from it.
void DumpCommand::dumpTheIndex(uint16_t flags) {
  const auto index = repository()->packageIndex();
  Dumper& out = *rootDumper_;
  out.blankLine();
  out.blankLine();
  if (flags & 0x0001) out.line("offsets:");
  const uint64_t start = uint64_t(std::max<int64_t>(0, index->positionOfContent()));
  const uint64_t end = uint64_t(std::max<int64_t>(0, index->recordedFileLength()));
  auto status = newDumpStatus("Dumping index");
  status->setProgressMinMax(0, int64_t(end));
  // One word carries both the position and the class. The masks separate them for printing, while
  // the full word is shown in hex as 12 digits, the width of 48 bits.
  auto printWord = [&](uint32_t number, uint64_t word, const std::string& className) {
    out.formattedLine("%*u -> %*" PRIu64 " (0x%012" PRIx64 ") %s", numberWidth_, number, positionWidth_,
                      word & PackageIndex::kPositionMask, word, className.c_str());
  };
  // The file's own words, number by number, as they are stored.
  std::vector<uint64_t> fileWords;
  uint32_t used = 0;
  uint32_t unused = 0;
  std::vector<uint8_t> buffer(kWordsPerRead * PackageIndex::kStatusWordSize);
  const WBFileContentRef& content = index->content();
  for (uint64_t position = start; position + PackageIndex::kStatusWordSize <= end;) {
    // Rounds down to whole six-byte words: with 20 bytes left it reads 18, and the loop condition
    // then ends the scan before the odd 2. The literal 6 has to agree with kStatusWordSize.
    const size_t length = size_t(std::min<uint64_t>(buffer.size(), (end - position) / 6 * 6));
    // A short read counts as a failure: the rest of the buffer would hold bytes of an earlier
    // read, and these would be taken for status words.
    if (!content || content->readAtPosition(position, buffer.data(), length, "cannot read index record") != length) {
      throw KLException(KLException::IO, "cannot read index record").setLongLongDetail(int64_t(position), "Position");
    }
    for (size_t offset = 0; offset < length; offset += PackageIndex::kStatusWordSize) {
      const uint64_t word = bigEndian48(buffer.data() + offset);
      // A word's place in the file is its package number, starting at 0, so the number must be
      // taken before the word is added.
      const uint32_t number = uint32_t(fileWords.size());
      fileWords.push_back(word);
      status->setProgressLongLong(int64_t(position + offset));
      // A word of zero stands for a number that isn't in use; it is counted but not printed.
      if (word == 0) {
        ++unused;
      } else {
        ++used;
        if (flags & 0x0001) printWord(number, word, dumptext::indexClassName(int(word & PackageIndex::kClassMask)));
      }
      cancelOrPauseCheckpoint();
    }
    position += length;
  }
  // The adjunct's entries: the numbers whose word in the index differs from the file's.
  uint32_t adjunct = 0;
  if (flags & 0x0004) {
    out.line("adjunct offsets:");
    const uint32_t highest = std::max<uint32_t>(index->highestPackageNumber(), uint32_t(fileWords.size()));
    for (uint32_t number = 0; number < highest; ++number) {
      const PackageIndexStatus answer = index->status(number);
      // Rebuilds the word in the file's form so that the two can be compared: position 4096 with
      // class 1 gives 0x1001. An unassigned number becomes 0, as it is in the file.
      const uint64_t word = answer.assigned ? (answer.position | answer.packageClass) : 0;
      // A number past the end of the file counts as stored 0, so an assigned one there shows up as
      // a change.
      const uint64_t stored = number < fileWords.size() ? fileWords[number] : 0;
      if (word == stored) continue;
      ++adjunct;
      // A word of 0 here means the file has an entry that the index no longer has.
      printWord(number, word, word == 0 ? std::string("Unassigned") : dumptext::indexClassName(int(word & 3)));
    }
  }
  if (flags & 0x0002) {
    out.formattedLine("package numbers in index: %u", used);
    out.formattedLine("package numbers in adjunct index: %u", adjunct);
    out.formattedLine("package numbers unused: %u", unused);
    out.formattedLine("free numbers begin at: %u", uint32_t(fileWords.size()));
    out.formattedLine("next available package number: %u", index->nextNumber());
    out.formattedLine("highest package number: %u", index->highestPackageNumber());
  }
}

// Prints the holes by position (0x0001), the buckets by size (0x0002) and a summary (0x0008). The
// size tree is walked in any case, because the summary needs the number of buckets.
void DumpCommand::dumpTheFill(uint16_t flags) {
  const auto map = repository()->fillMap();
  auto status = newDumpStatus("Dumping fill map");
  auto describe = [&](const char* description) { status->setTaskDescription(description); };
  Dumper& out = *rootDumper_;
  out.blankLine();
  out.blankLine();
  if (flags & 0x0001) {
    describe("Dumping fill map");
    out.line("fill map:");
    std::vector<EmptyRangeRecord> holes;
    // The holes are copied out first, so printing and the checkpoint happen after the walk over
    // the map has ended, not inside its callback.
    map->forEachHole([&](const EmptyRangeRecord& hole) { holes.push_back(hole); });
    for (const auto& hole : holes) {
      out.formattedLine("%*" PRId64 "[%6" PRId64 "]%s", positionWidth_, hole.position, hole.length(),
                        dumptext::holeStateText(hole.flags()).c_str());
      cancelOrPauseCheckpoint();
    }
  }
  size_t buckets = 0;
  std::vector<std::string> bucketLines;
  // A map without a size tree leaves the count at 0 and the size section with only its heading.
  if (const AATree* sizes = map->sizeTree()) {
    AATreeCursor cursor;
    for (void* item = cursor.first(*sizes); item; item = cursor.next()) {
      // The cursor hands out untyped pointers, so this cast relies on the size tree holding
      // nothing but BucketRecord items.
      const auto* bucket = static_cast<const BucketRecord*>(item);
      ++buckets;
      // The first position is the one taken next; 0 stands for none.
      const uint64_t first = bucket->positions.empty() ? 0 : uint64_t(bucket->positions.front());
      // Positions 4096, 8192 and 12288 give 4096 as the first and the other two as further ones.
      std::vector<uint64_t> further;
      for (size_t i = 1; i < bucket->positions.size(); ++i) further.push_back(uint64_t(bucket->positions[i]));
      if (flags & 0x0002) bucketLines.push_back(dumptext::sizeBucketLine(bucket->size, first, further));
    }
  }
  if (flags & 0x0002) {
    describe("Dumping size map");
    out.blankLine();
    out.line("size map:");
    for (const auto& line : bucketLines) {
      out.line(line);
      cancelOrPauseCheckpoint();
    }
  }
  if (flags & 0x0008) {
    describe("Dumping fill map summary");
    // Counted afresh because the list of holes above exists only when 0x0001 is set.
    size_t holes = 0;
    map->forEachHole([&](const EmptyRangeRecord&) { ++holes; });
    out.line("fill map summary:");
    out.setIndent(4);
    out.formattedLine("%zu holes in fill map", holes);
    out.formattedLine("%zu buckets in size map", buckets);
    out.formattedLine("%" PRId64 " bytes free", map->totalFree());
    // The root dumper is shared with the other sections, so the indent must not stay at 4.
    out.setIndent(0);
  }
}

// Goes through the file names (0x0001) and the display names (0x0002) in turn, skipping an index
// that is absent. Each package number gets at most one line: its own name, the package whose name
// it shares, or a note that the name is missing.
void DumpCommand::dumpTheNames(uint16_t flags) {
  const auto package = repository();
  const auto index = package->packageIndex();
  const std::pair<uint16_t, std::shared_ptr<PackageNames>> indexes[] = {
      {0x0001, package->packageNames()}, {0x0002, package->packageDisplayNames()}};
  Dumper& out = *rootDumper_;
  for (const auto& [flag, names] : indexes) {
    if ((flags & flag) == 0 || !names) continue;
    const bool fileNames = flag == 0x0001;
    // Must come before primaries() and duplicates() are used, so that the counts and lookups below
    // work on names that have been read.
    names->waitUntilNamesRead();
    const auto& primaries = names->primaries();
    const auto& duplicates = names->duplicates();
    out.blankLine();
    out.blankLine();
    out.formattedLine("names: class=%s, file=%s, names=%" PRId64 ", duplicates=%" PRId64, names->className().c_str(),
                      names->sequenceKey().c_str(), primaries ? primaries->recordCount() : 0,
                      duplicates ? duplicates->recordCount() : 0);
    // Either index may reach further than the other, so the higher end is used; a missing one
    // counts as 0, and with both missing the loop doesn't run.
    const uint32_t last = std::max(primaries ? primaries->lastIndex() : 0u, duplicates ? duplicates->lastIndex() : 0u);
    auto status = newDumpStatus("Dumping names");
    status->setProgressMinMax(0, int64_t(last));
    // The test against 0 ends the loop if last is the largest 32-bit number, where the increment
    // would wrap round to 0 and start again.
    for (uint32_t number = 1; number <= last && number != 0; ++number) {
      const int packageClass = index->classOfPackage(number);
      const char letter = dumptext::nameLetter(packageClass);
      std::string text;
      // The qualified call runs PackageNames' own lookup even if the object's class overrides it,
      // so the line shows what this index itself holds.
      if (auto name = names->PackageNames::nameOfPackage(number)) {
        text = "\"" + textForTerminal(*name) + "\"";
      } else if (uint32_t original = duplicates ? duplicates->originalOfPackage(number) : 0; original != 0) {
        // A duplicate holds no text here and points to the package that has it: "-> 52".
        text = "-> " + std::to_string(original);
      } else if (fileNames && (letter == 'f' || letter == 'd')) {
        // Only files and directories in the file name index are reported as missing a name. Any
        // other number without a name is skipped without a line.
        text = "*missing*";
      } else {
        continue;
      }
      out.formattedLine("%*u: %c %s", numberWidth_, number, letter, text.c_str());
      cancelOrPauseCheckpoint();
      status->setProgressLongLong(int64_t(number));
    }
  }
}

}  // namespace kavrell
