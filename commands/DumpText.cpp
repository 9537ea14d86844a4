/*
 * Turns raw values from an archive's records and indexes into the short texts a dump prints. The
 * free functions keep no state: a value goes in and text comes back without a line end, and flags,
 * classes or hole states that are not known get a text of their own instead of an error.
 * HashHistogram does keep state: add() gathers counts and distances per bucket, and lines() then
 * scales them into bars with histogramBar().
 */
#include "commands/DumpText.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "foundation/KLException.h"

namespace kavrell::dumptext {

namespace {

struct FlagName {
  uint16_t flag;
  const char* name;
};

// A bit has a meaning only together with the record family: 0x0100 is "hole" for data,
// "incomplete" for sessions and "meta" for files and directories. The order within a table is the
// order of printing, not that of the bits. Tables used together must not share a bit, since the
// first match clears it.
const std::vector<FlagName> kCommonFlags = {{0x0001, "enc"}, {0x0002, "corrupt"}};
const std::vector<FlagName> kDataFlags = {{0x0040, "zeros"}, {0x0080, "unhashed"}, {0x0100, "hole"}};
const std::vector<FlagName> kSessionFlags = {{0x0100, "incomplete"}, {0x0200, "fsevents"}, {0x0080, "special"}};
const std::vector<FlagName> kItemFlags = {{0x0040, "excluded"}, {0x0080, "deleted"}, {0x0100, "meta"}, {0x0200, "icon"}};
const std::vector<FlagName> kFileFlags = {{0x0400, "compressed"}, {0x0800, "multifork"}};
const std::vector<FlagName> kDirectoryFlags = {{0x0400, "incomplete"}, {0x0800, "ignoresowner"}};

std::vector<const std::vector<FlagName>*> tablesFor(RecordFamily family) {
  switch (family) {
    case RecordFamily::kData: return {&kCommonFlags, &kDataFlags};
    case RecordFamily::kSession: return {&kCommonFlags, &kSessionFlags};
    case RecordFamily::kFile: return {&kCommonFlags, &kItemFlags, &kFileFlags};
    case RecordFamily::kDirectory: return {&kCommonFlags, &kItemFlags, &kDirectoryFlags};
    case RecordFamily::kOther: break;
  }
  return {&kCommonFlags};
}

void appendName(std::string& text, const std::string& name) {
  if (!text.empty()) text += ",";
  text += name;
}

}  // namespace

// Named bits are cleared as they are printed, so what remains at the end is unknown and comes out
// in hex. For a data record 0x0301 gives "enc,hole,unknown=0200"; no flags give an empty string.
std::string recordFlagText(uint16_t flags, RecordFamily family) {
  std::string text;
  for (const auto* table : tablesFor(family)) {
    for (const FlagName& entry : *table) {
      if ((flags & entry.flag) == 0) continue;
      appendName(text, entry.name);
      flags = uint16_t(flags & ~entry.flag);
    }
  }
  if (flags != 0) {
    char unknown[24];
    std::snprintf(unknown, sizeof unknown, "unknown=%04x", unsigned(flags));
    appendName(text, unknown);
  }
  return text;
}

std::string indexClassName(int packageClass) {
  static const char* const kNames[] = {"Other", "Data", "File", "Directory", "Unassigned"};
  if (packageClass >= 0 && packageClass <= 4) return kNames[packageClass];
  return "Unknown(" + std::to_string(packageClass) + ")";
}

// Only the lowest three bits count; 4 to 7 are invalid, and higher bits are ignored.
std::string holeStateText(uint64_t state) {
  switch (state & 7) {
    case 0: return "";
    case 1: return " (trashy)";
    case 2: return " (corners dirty)";
    case 3: return " (garbage)";
    default: return " < invalid flags >";
  }
}

char nameLetter(int packageClass) {
  switch (packageClass) {
    case 2: return 'f';
    case 3: return 'd';
    case 4: return '-';
    case 0:
    case 1: return '?';
    default: return 'x';
  }
}

// Size 24 with first position 100 and further ones 200, 300 and 400 gives "[    24] 100; 200; 300,
// 400 (4 positions)". A first position of 0 means none: it prints "-!-" and is not counted. At
// most eight positions are printed, but the total includes the rest.
std::string sizeBucketLine(int64_t size, uint64_t firstPosition, const std::vector<uint64_t>& furtherPositions) {
  constexpr size_t kPrintedPositions = 8;
  char piece[64];
  std::snprintf(piece, sizeof piece, "[%6" PRIu64 "] ", uint64_t(size));
  std::string line = piece;
  size_t counted = 0;
  if (firstPosition != 0) {
    line += std::to_string(firstPosition);
    counted = 1;
  } else {
    line += "-!-";
  }
  size_t printed = counted;
  for (size_t k = 0; k < furtherPositions.size(); ++k) {
    ++counted;
    if (printed >= kPrintedPositions) continue;
    // The first two further positions follow a ";", the later ones a ",".
    std::snprintf(piece, sizeof piece, "%c %" PRIu64, k < 2 ? ';' : ',', furtherPositions[k]);
    line += piece;
    ++printed;
  }
  std::snprintf(piece, sizeof piece, " (%zu positions)", counted);
  return line + piece;
}

std::string histogramBar(uint64_t value, uint64_t largest) {
  if (largest == 0) return "";
  const uint64_t length = std::min<uint64_t>(value * 50 / largest, 100);
  return std::string(size_t(length), '*');
}

// Maps the slot to its bucket in proportion to the table size, in 64 bits so that the product
// cannot overflow. A slot at or beyond the table size, or a table size of 0, throws before any
// count changes.
void HashHistogram::add(uint32_t slot, uint32_t distance) {
  const uint64_t bucket = hashSize_ == 0 ? kBuckets : uint64_t(slot) * kBuckets / hashSize_;
  if (bucket >= kBuckets) throw KLException(KLException::Bug, "invalid hash histogram index");
  counts_[bucket] += 1;
  sums_[bucket] += distance;
  largestCount_ = std::max(largestCount_, counts_[bucket]);
}

std::vector<std::string> HashHistogram::lines() const {
  // Averages are kept in hundredths: a sum of 7 over 3 records gives 233, printed as 2.33.
  // Starting at 1 keeps the scale from being zero when there were no collisions.
  uint64_t largestAverage = 1;
  for (uint32_t j = 0; j < kBuckets; ++j) {
    if (counts_[j] != 0) largestAverage = std::max(largestAverage, sums_[j] * 100 / counts_[j]);
  }
  std::vector<std::string> lines;
  char line[320];
  std::snprintf(line, sizeof line, "%9s %7s |%49s %5s |%49s", "index", "records", "|", "colls", "|");
  lines.push_back(line);
  for (uint32_t j = 0; j < kBuckets; ++j) {
    const uint64_t average = counts_[j] == 0 ? 0 : sums_[j] * 100 / counts_[j];
    std::snprintf(line, sizeof line, "%9" PRIu64 " %7" PRIu64 " %-50s %5.2f %-50s", uint64_t(j) * (hashSize_ >> 10),
                  counts_[j], histogramBar(counts_[j], largestCount_).c_str(), double(float(average) / 100.0f),
                  histogramBar(average, largestAverage).c_str());
    lines.push_back(line);
  }
  return lines;
}

}  // namespace kavrell::dumptext
