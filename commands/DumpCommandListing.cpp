// DumpCommand: the item listing (folders of a composite of one range of layers, in
// columns) and the layer listing.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "commands/DumpCommand.h"
#include "commands/Dumper.h"
#include "commands/RestoreCommand.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/NameComparison.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

namespace {

// The attribute lets the compiler check the arguments against the pattern. It needs a declaration
// of its own because GCC does not accept it in this place on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // Output is cut at 255 characters plus the terminator. That suits the numbers and short units
  // formatted here; text of unknown length, such as the name in ownerText, is joined outside this
  // function.
  char text[256];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

// Text width in characters (UTF-8 continuation bytes do not count).
size_t displayLength(const std::string& text) {
  // The two top bits of a continuation byte are 10. For "é", stored as C3 A9, C3 counts and A9
  // does not, giving 1. A wide or combining character counts as one as well.
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// Folds only the ASCII letters; other bytes compare as unsigned values, so non-ASCII text sorts
// after ASCII. When one string is the start of the other, the shorter comes first: "Makefile"
// against "make" agrees for four bytes and returns 1. Names that differ only in ASCII case return
// 0.
int caseInsensitiveCompare(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : uint8_t(a[i]);
    const int cb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : uint8_t(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The length of the well-formed UTF-8 sequence that starts at i (no overlong forms,
// surrogates or code points past U+10FFFF); 0 when none starts there.
size_t utf8SequenceLength(const std::string& text, size_t i) {
  // The caller must pass an i below text.size().
  const uint8_t lead = uint8_t(text[i]);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  // Leads C0 and C1 could only start overlong forms, hence the start at C2. The tightened second
  // byte does the rest: E0 needs A0 or more and F0 needs 90 or more to rule out overlong forms, ED
  // stops at 9F before the surrogates, and F4 stops at 8F, the end of Unicode. So ED A0 80, which
  // would be U+D800, yields 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, before its missing bytes are read.
  if (i + length > text.size()) return 0;
  const uint8_t second = uint8_t(text[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t n = 2; n < length; ++n) {
    if ((uint8_t(text[i + n]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// A zero stored time means that there is no date. It is tested in its stored form, and the
// conversion passed as read runs only for a real one. The nullopt ends as an empty cell in
// stringForDate.
std::optional<PlistDate> dateOf(const UTCDateTime& stored, PlistDate (Metadata::*read)() const, const Metadata& m) {
  if (stored.isZero()) return std::nullopt;
  return (m.*read)();
}

std::string ownerText(const std::string& name, uint32_t id) { return name + format(" (%u)", id); }

// Deleted takes precedence, so an item that is both deleted and excluded shows "*".
std::string markerFor(LayerNode& node) {
  if (node.isDeleted()) return "*";
  if (node.excluded()) return "-";
  return "";
}

const char* containerTypeName(int32_t type) {
  switch (type) {
    case kLayerNodeClient: return "owner";
    case kLayerNodeStrut: return "placeholder";
    case kLayerNodeDirectory: return "directory";
    case kLayerNodeVolume:
    case kLayerNodeVolumeStump: return "volume";
    default: return "<unknown>";
  }
}

// The values a file entry and a container share through their metadata and name.
std::string metadataValue(int64_t column, const Metadata* metadata, const std::string& name, const DumpCommand& command) {
  // Without metadata the cells are empty, except the two name columns, which fall back to the
  // plain name. Columns that the callers answer themselves do not get here, and an unknown one
  // gives an empty cell.
  switch (column) {
    case DumpCommand::kColumnKind:
      return metadata ? metadata->documentKindFromFilename(name).value_or("") : "";
    case DumpCommand::kColumnAccess: return metadata ? metadata->dumpAccessMode() : "";
    case DumpCommand::kColumnOwner: return metadata ? ownerText(metadata->userName(), metadata->userID()) : "";
    case DumpCommand::kColumnGroup: return metadata ? ownerText(metadata->groupName(), metadata->groupID()) : "";
    case DumpCommand::kColumnCreated:
      return metadata ? command.stringForDate(dateOf(metadata->createDateTime(), &Metadata::createDate, *metadata))
                      : "";
    case DumpCommand::kColumnModified:
      return metadata ? command.stringForDate(
                            dateOf(metadata->contentModDateTime(), &Metadata::contentModDate, *metadata))
                      : "";
    case DumpCommand::kColumnName: return name;
    case DumpCommand::kColumnDisplayName:
      return metadata ? DisplayNameForFilename(metadata->displayInfo().get(), name) : name;
    default: return "";
  }
}

}  // namespace

// ---- Columns and values ----

bool DumpCommand::rightJustifyColumn(int64_t column) {
  switch (column) {
    case kColumnRecord:
    case kColumnSize:
    case kColumnCreated:
    case kColumnModified:
    case kColumnCaptured:
    case kColumnLayer: return true;
    default: return false;
  }
}

std::string DumpCommand::headingForColumn(int64_t column) {
  // Indexed directly by the column constant, so the order here must follow the values of those
  // constants, and a new column needs its heading at the matching place.
  static const char* const kHeadings[] = {"Type",     "Kind",     "Access",   "Record", "ID",
                                          "Owner",    "Group",    "Size",     "Created", "Modified",
                                          "Captured", "Name",     "Display Name", "",    "Layer",
                                          "Status",   "Debug1"};
  // The negative test comes first because the cast would turn a negative column into a huge index.
  if (column < 0 || size_t(column) >= std::size(kHeadings)) return "";
  return kHeadings[column];
}

std::string DumpCommand::stringForSize(int64_t bytes) const {
  const long long n = bytes;
  // Style 0 shows 1 to 99999 as plain bytes and leaves zero and larger sizes to the readable form,
  // with negative values taken as 0. The fixed units are decimal: 1234567 bytes is "1234.6 KB" in
  // style 2 and "1.2 MB" in style 3. Any style not listed means GB.
  switch (listing_.sizeStyle) {
    case 0:
      if (n >= 1 && n <= 99999) return format("%lld", n);
      return stringWithReadableSize(uint64_t(std::max<long long>(0, n)));
    case 1: return format("%lld", n);
    case 2: return format("%.1f %s", double(n) / 1000.0, "KB");
    case 3: return format("%.1f %s", double(n) / 1000000.0, "MB");
    default: return format("%.1f %s", double(n) / 1000000000.0, "GB");
  }
}

// Reads the clock on each call; the overload below takes the current time as an argument, so its
// choice between the recent and the older form depends only on what it is given.
std::string DumpCommand::stringForDate(const std::optional<PlistDate>& date) const {
  return stringForDate(date, std::chrono::system_clock::now());
}

std::string DumpCommand::stringForDate(const std::optional<PlistDate>& date, PlistDate now) const {
  if (!date) return "";
  if (listing_.dateStyle == kDateStyleFull) {
    const time_t seconds = std::chrono::system_clock::to_time_t(*date);
    struct tm local {};
    // localtime_r fails for a time whose year does not fit in struct tm; the cell is then left
    // empty.
    if (!::localtime_r(&seconds, &local)) return "";
    char text[64];
    return std::string(text, ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local));
  }
  if (listing_.dateStyle != 0) {
    return stringWithReadableDateTime(date, unsigned(listing_.dateStyle), unsigned(listing_.timeStyle));
  }
  const auto distance = std::chrono::duration_cast<std::chrono::seconds>(*date - now).count();
  // The window reaches both ways, so a date too far in the future is also written with its year
  // instead of a time of day.
  const bool recent = distance <= kRecentDateSeconds && distance >= -kRecentDateSeconds;
  const time_t seconds = std::chrono::system_clock::to_time_t(*date);
  struct tm local {};
  if (!::localtime_r(&seconds, &local)) return "";
  char text[64];
  // Recent dates show the time and others the year, as in "Mar  5  9:07" and "Mar  5  2019". %e
  // and %k pad with a space, and the two blanks before the year keep both forms equally wide.
  const size_t length = ::strftime(text, sizeof text, recent ? "%b %e %k:%M" : "%b %e  %Y", &local);
  return std::string(text, length);
}

// Computes one cell. File entries are tried first, then containers; any other node has just a name
// and a marker. A KLException from the catalog costs this one cell and not the listing.
std::string DumpCommand::displayValueForColumn(int64_t column, const LayerNodeRef& node) const {
  if (!node) return "";
  try {
    if (auto file = std::dynamic_pointer_cast<LayerFileInfo>(node)) {
      const std::string name = file->name().value_or("");
      switch (column) {
        case kColumnType: return "file";
        case kColumnRecord: return format("%u", file->packageNumber());
        case kColumnID: return "";
        case kColumnSize: return file->excluded() ? "" : stringForSize(file->totalLength());
        case kColumnCaptured: return stringForDate(file->captureDate());
        case kColumnMarker: return markerFor(*file);
        default: return metadataValue(column, file->metadata().get(), name, *this);
      }
    }
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
    if (!container) {
      if (column == kColumnName) return node->name().value_or("");
      if (column == kColumnMarker) return markerFor(*node);
      return "";
    }
    const std::string name = container->name().value_or("");
    const int32_t type = container->type();
    auto details = container->resolvedDetails();
    switch (column) {
      case kColumnType: return containerTypeName(type);
      case kColumnRecord: {
        const uint32_t number = details ? details->sourcePackageNumber() : 0;
        // Package number 0 stands for "none", as when the details are missing, and is shown as an
        // empty cell.
        return number != 0 ? format("%u", number) : "";
      }
      case kColumnID:
        if (auto client = std::dynamic_pointer_cast<LayerClientNode>(container)) {
          auto identity = client->clientID();
          // Serial numbers are padded to six digits, so 42 shows as 000042; a missing or zero
          // serial number leaves the cell empty.
          return identity && identity->serialNumber() != 0 ? format("%06u", identity->serialNumber()) : "";
        }
        if (auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(container)) {
          auto identity = volume->volumeID();
          return identity ? identity->UUID().value_or("") : "";
        }
        return "";
      case kColumnSize:
        if (container->excluded()) return "";
        // A volume shows the size held in its identifier, not the sum of its contents, so it has
        // to be handled before the aggregate size below.
        if (auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(container)) {
          auto identity = volume->volumeID();
          return identity ? stringForSize(int64_t(identity->size())) : "";
        }
        if (type == kLayerNodeClient) return "";
        // An aggregate that is not known gives an empty cell rather than a misleading 0.
        return details && details->knowsAggregateSize() ? stringForSize(details->aggregateSize()) : "";
      case kColumnCaptured: return stringForDate(details ? details->captureDate() : std::nullopt);
      case kColumnMarker: return markerFor(*container);
      case kColumnDebug1: return container->debugDescription();
      default: {
        auto metadata = details ? details->metadata() : nullptr;
        return metadataValue(column, metadata.get(), name, *this);
      }
    }
  } catch (const KLException& failure) {
    // A value the catalog cannot give is an empty cell; the reason goes to the log.
    auto line = Logr::log(kLogMinutia, nullptr, "listing value not available");
    Logr::log(kLogDetails, line, failure);
    return "";
  }
}

// The layer counterpart of the function above. It has no case for kColumnLayer, because listLayers
// fills in that number itself.
std::string DumpCommand::displayValueForColumn(int64_t column, const std::shared_ptr<LayerSession>& layer) const {
  if (!layer) return "";
  try {
    auto statistics = layer->statistics();
    switch (column) {
      case kColumnType:
        if (!statistics) return "";
        if (statistics->type() == 1) return "capture";
        if (statistics->type() == 2) return "merged";
        return "";
      case kColumnSize:
        // A size of zero is treated like missing statistics and left blank.
        return statistics && statistics->size() != 0 ? stringForSize(statistics->size()) : "";
      case kColumnStatus:
        // Damaged outranks incomplete when both hold. The status does not depend on the
        // statistics, so a layer that has none can still show it.
        if (layer->damaged()) return "damaged";
        if (layer->incomplete()) return "incomplete";
        return "";
      case kColumnCaptured: return stringForDate(statistics ? statistics->sessionDate() : std::nullopt);
      default: return "";
    }
  } catch (const KLException& failure) {
    auto line = Logr::log(kLogMinutia, nullptr, "listing value not available");
    Logr::log(kLogDetails, line, failure);
    return "";
  }
}

// ---- Listings ----

void DumpCommand::setupListing() {
  // The date and time styles are applied where dates are written (stringForDate).
  {
    // The options are copied under the lock, and the rest of the run reads listing_ without it. A
    // change to listOptions_ during a listing takes effect at the next one, and both listings must
    // call this first.
    std::lock_guard<std::mutex> guard(optionsMutex_);
    listing_ = listOptions_;
  }
  // Piped or written to a file, names stay byte for byte what they are.
  escapeForTerminal_ = outputStream_ && ::isatty(::fileno(outputStream_)) == 1;
}

// Turns text into printable ASCII and well-formed UTF-8, so that a name cannot move the cursor or
// break a row. ESC becomes \033, a stray byte FF becomes \377, and U+0085, stored as C2 85,
// becomes \302\205. Apply it once only: a second pass would double the backslashes of the first.
std::string DumpCommand::textForTerminal(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  auto octal = [&shown](uint8_t byte) { shown += format("\\%03o", unsigned(byte)); };
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x80) {
      static const char kLetters[] = "abtnvfr";  // escapes of the bytes 7 to 13
      // Doubled so that a backslash that was in the name can be told from one that starts an
      // escape.
      if (c == '\\') {
        shown += "\\\\";
      } else if (c >= 7 && c <= 13) {
        shown += '\\';
        // Byte 9, a tab, picks index 2, the letter t.
        shown += kLetters[c - 7];
      } else if (c < 0x20 || c == 0x7F) {
        octal(c);
      } else {
        shown += char(c);
      }
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(text, i);
    // A C1 control (U+0080 to U+009F) is a control character too.
    const bool control = length == 2 && c == 0xC2 && uint8_t(text[i + 1]) < 0xA0;
    if (length == 0 || control) {
      // An ill-formed sequence gives up one byte only, and decoding resumes at the next, so a good
      // character right after a bad byte survives. A C1 control is well formed with length 2, and
      // both its bytes are written in octal.
      for (size_t n = std::max<size_t>(length, 1); n > 0; --n) octal(uint8_t(text[i++]));
      continue;
    }
    shown.append(text, i, length);
    i += length;
  }
  return shown;
}

// Also sets nameColumnIndex_, which outputRows sorts by, so it must run before the rows are
// printed.
std::vector<int64_t> DumpCommand::itemOutputColumns() {
  std::vector<int64_t> columns = listing_.columns.value_or(std::vector<int64_t>());
  if (columns.empty()) columns.push_back(kColumnName);
  // The real name is preferred as the sort column even if the display name stands before it. With
  // neither present the index is kNoNameColumn and the rows keep their order.
  auto at = std::find(columns.begin(), columns.end(), int64_t(kColumnName));
  if (at == columns.end()) at = std::find(columns.begin(), columns.end(), int64_t(kColumnDisplayName));
  nameColumnIndex_ = at == columns.end() ? kNoNameColumn : uint64_t(at - columns.begin());
  if ((listing_.includeDeleted || listing_.includeExcluded) && nameColumnIndex_ != kNoNameColumn) {
    // The marker goes directly before the name, which moves the name one place on. {Size, Name}
    // with index 1 becomes {Size, Marker, Name} with index 2; without the increase below, rows
    // would be sorted by marker.
    columns.insert(columns.begin() + int64_t(nameColumnIndex_), int64_t(kColumnMarker));
    nameColumnIndex_ += 1;
  }
  return columns;
}

std::vector<int64_t> DumpCommand::layerOutputColumns() {
  // kColumnLayer must stay first: listLayers writes that cell itself and asks for values from the
  // second column on.
  return {kColumnLayer, kColumnType, kColumnSize, kColumnStatus, kColumnCaptured};
}

void DumpCommand::list() {
  setupListing();
  auto layerSet = repository()->layerSet();
  const auto layers = layerSet ? layerSet->layers() : std::vector<std::shared_ptr<LayerSession>>();
  auto picker = layerPicker();
  if (picker) picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));
  const bool namedItems =
      std::any_of(listing_.identifiers.begin(), listing_.identifiers.end(), [](const PlistArray& a) { return !a.empty(); });
  std::shared_ptr<LayerRoot> root;
  if (layers.empty()) {
    // Naming an item in an empty archive is an error, while a plain listing of it succeeds.
    if (namedItems) throw KLException(KLException::Syntax, "empty archive");
    // Nothing to composite: the listing of an empty archive is an empty root.
    root = LayerRoot::make();
  } else {
    // No picker counts as zero ranges and is refused like several, because the listing shows
    // exactly one composite.
    const uint64_t ranges = picker ? picker->count() : 0;
    if (ranges != 1) {
      throw KLException(KLException::Syntax,
                        "invalid number of layer ranges; list must specify exactly one range")
          .setDecimalDetail(long(ranges), "count");
    }
    const LayerRange range = picker->singleRange();
    // Both ends are inclusive: location 1 with length 3 composites the layers at indexes 1 to 3.
    // layerSet cannot be null here, since layers came from it and is not empty.
    root = layerSet->compositeLayersFrom(int64_t(range.location), int64_t(range.location + range.length - 1),
                                         listing_.includeDeleted);
  }
  std::vector<LayerContainerNodeRef> folders;
  for (const auto& identifiers : listing_.identifiers) {
    auto node = RestoreCommand::convertIDToNode(identifiers, root, true);
    if (!node) continue;
    auto folder = std::dynamic_pointer_cast<LayerContainerNode>(node);
    if (!folder) {
      // A file entry of a composite may belong to the file list of one of the layers; the
      // folder to list is the composite one that the path leads to.
      PlistArray parent(identifiers.begin(), identifiers.end() - 1);
      // Dropping the last identifier leaves the path of the enclosing folder, so naming a file
      // lists the whole folder that holds it.
      folder = std::dynamic_pointer_cast<LayerContainerNode>(RestoreCommand::convertIDToNode(parent, root, true));
    }
    if (folder) folders.push_back(folder);
  }
  // Without any identifiers the root itself is listed.
  if (folders.empty()) folders.push_back(root);
  for (const auto& folder : folders) listNode(folder, listing_.recursionDepth);
}

// Prints one folder as a block of path, item count and table, then the subfolders as blocks of
// their own. Depth 0 stops at this folder and depth 1 adds its direct subfolders.
void DumpCommand::listNode(const LayerContainerNodeRef& container, uint64_t depth) {
  cancelOrPauseCheckpoint();
  const std::vector<int64_t> columns = itemOutputColumns();
  std::vector<Row> rows;
  std::vector<LayerContainerNodeRef> subfolders;
  auto addRow = [&](const LayerNodeRef& node) {
    Row row;
    row.reserve(columns.size());
    for (int64_t column : columns) row.push_back(displayValueForColumn(column, node));
    rows.push_back(std::move(row));
  };
  // Resolving the details first gives a composite folder its subnodes.
  auto details = container->resolvedDetails();
  const auto identifier = container->fullyQualifiedIdentifier();
  const std::string folderPath = identifier ? identifier->compositePath() : std::string();
  // A folder's damage is noted when the folder itself is listed, not when it appears as a row of
  // its parent. A damaged folder below the depth limit is therefore not reported.
  if (details && details->hasPackageFlags(LayerPackageFlags::kDamaged)) noteDamagedItem(folderPath, true);
  for (const auto& node : container->subnodes()->alphabeticalNodes()) {
    // Skipping an excluded folder here also keeps it out of subfolders, so nothing beneath it is
    // listed. Deleted items need no test, since includeDeleted was already given to the composite.
    if (!listing_.includeExcluded && node->excluded()) continue;
    addRow(node);
    // Subfolders are gathered only for a nonzero depth, which keeps the unsigned depth - 1 in the
    // recursion from wrapping.
    if (depth != 0) {
      if (auto folder = std::dynamic_pointer_cast<LayerContainerNode>(node)) subfolders.push_back(folder);
    }
  }
  auto files = details ? details->fileList() : nullptr;
  if (files) {
    for (const auto& node : files->alphabeticalNodes()) {
      if (!listing_.includeExcluded && node->excluded()) continue;
      addRow(node);
      auto file = std::dynamic_pointer_cast<LayerFileInfo>(node);
      if (file && file->hasPackageFlags(LayerPackageFlags::kDamaged)) {
        noteDamagedItem(folderPath + "/" + file->name().value_or(std::string()), false);
      }
    }
  }

  auto dumper = rootDumper_->nextDumper();
  // The flag outlives the call, so each block but the first is preceded by a blank line;
  // listLayers uses the same flag.
  if (vertSeperator_) dumper->blankLine();
  vertSeperator_ = true;
  if (identifier) dumper->line(escapeForTerminal_ ? textForTerminal(folderPath) : folderPath);
  // Counts folders and files together, after the excluded ones have been left out.
  dumper->formattedLine("%lu items", static_cast<unsigned long>(rows.size()));
  outputRows(std::move(rows), columns, *dumper);
  dumper->commit();

  // Runs after this folder's block is committed, so a parent's table is complete before the first
  // of its subfolders begins.
  for (const auto& folder : subfolders) listNode(folder, depth - 1);
}

void DumpCommand::noteDamagedItem(const std::string& path, bool folder) {
  const char* reason = folder ? "marked damaged by a repair: items it held were lost"
                              : "marked damaged by a repair: it lost data";
  // The heading line is logged once, at the first damaged item; later items are attached to the
  // same line.
  if (!damagedLogLine_) damagedLogLine_ = Logr::log(kLogCaution, nullptr, "Listed items marked damaged by a repair");
  Logr::log(kLogDetails, damagedLogLine_, path + ": " + reason);
  damagedItems_.note(path, reason);
}

void DumpCommand::listLayers() {
  setupListing();
  auto layerSet = repository()->layerSet();
  const auto layers = layerSet ? layerSet->layers() : std::vector<std::shared_ptr<LayerSession>>();
  auto picker = layerPicker();
  if (picker) picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));
  const std::vector<int64_t> columns = layerOutputColumns();
  // Clears an index that an item listing may have left behind. Without a name column outputRows
  // does not sort, and the layers stay in archive order.
  nameColumnIndex_ = kNoNameColumn;

  Dumper& out = *rootDumper_;
  if (vertSeperator_) out.blankLine();
  vertSeperator_ = true;
  // This is the number of layers in the archive, which can be larger than the number of rows when
  // a picker selects some of them.
  out.formattedLine("%lu layers", static_cast<unsigned long>(layers.size()));
  const IndexSet picked = picker ? picker->pickedLayers() : IndexSet();
  std::vector<Row> rows;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (picker && !picked.containsIndex(i)) continue;
    // Numbered by position in the whole archive and not among the picked layers: if only the fifth
    // is picked, its row still says 5.
    Row row{format("%u", unsigned(i + 1))};
    for (size_t c = 1; c < columns.size(); ++c) row.push_back(displayValueForColumn(columns[c], layers[i]));
    rows.push_back(std::move(row));
  }
  outputRows(std::move(rows), columns, out);
}

// Sorts, escapes, measures and then prints the rows. The order matters: widths are taken from the
// escaped text, and the heading is inserted after the sort so that it stays on top.
void DumpCommand::outputRows(std::vector<Row> rows, const std::vector<int64_t>& columns, Dumper& dumper) {
  // An empty folder gets no heading line either.
  if (rows.empty()) return;
  if (nameColumnIndex_ < columns.size()) {
    const size_t index = size_t(nameColumnIndex_);
    const bool finderOrder = columns[index] == kColumnDisplayName;
    // Folders and files are sorted together. Stability matters for names that compare equal, such
    // as "A" and "a": they keep the order in which they were added, folders before files in an
    // item listing.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return (finderOrder ? finderLikeCompare(a[index], b[index]) : caseInsensitiveCompare(a[index], b[index])) < 0;
    });
  }
  // Escaped after sorting, so that the order is the same on a terminal as in a pipe.
  if (escapeForTerminal_) {
    for (Row& row : rows) {
      for (std::string& value : row) value = textForTerminal(value);
    }
  }
  std::vector<size_t> widths(columns.size(), 0);
  for (const Row& row : rows) {
    for (size_t c = 0; c < columns.size() && c < row.size(); ++c) widths[c] = std::max(widths[c], displayLength(row[c]));
  }
  Row heading;
  for (size_t c = 0; c < columns.size(); ++c) {
    heading.push_back(headingForColumn(columns[c]));
    // A width still at 0 means that no row has a value in this column. Leaving it at 0 drops the
    // column with its heading; otherwise the heading may widen it. Record values "7" and "42" give
    // 2, the heading raises it to 6, and "7" prints after five spaces.
    if (widths[c] != 0) widths[c] = std::max(widths[c], displayLength(heading.back()));
  }
  rows.insert(rows.begin(), std::move(heading));
  for (const Row& row : rows) {
    std::string text;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (widths[c] != 0) {
        // The two branches yield a temporary string, a copy when the cell exists, and the
        // reference keeps it alive to the end of the block. A row shorter than the columns prints
        // as empty cells.
        const std::string& value = c < row.size() ? row[c] : std::string();
        // The min keeps the unsigned subtraction from wrapping if a value were wider than its
        // column.
        const std::string padding(widths[c] - std::min(widths[c], displayLength(value)), ' ');
        text += rightJustifyColumn(columns[c]) ? padding + value : value + padding;
        if (c + 1 != columns.size()) text += "  ";
      }
    }
    dumper.line(text);
  }
}

}  // namespace kavrell
