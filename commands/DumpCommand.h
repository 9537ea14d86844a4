// DumpCommand: the command "dump". Opens an archive for reading and writes a textual
// description of it to a stream: the structural dump (a header with the component
// files, their recorded sequences and the archive's status), the item listing of one
// range of layers, folder by folder in columns, and the layer listing. Every text goes
// through the command's root Dumper.
//
// The work is spread over two files:
//   DumpCommand.cpp         options, preparation word, execute, output, dump header
//   DumpCommandData.cpp     the data file section and the list, set and date printers
//   DumpCommandIndexes.cpp  the package index, free-space map and name sections
//   DumpCommandHash.cpp     the data hash section
//   DumpCommandLayers.cpp   the layers section
//   DumpCommandStack.cpp    the stack section
//   DumpCommandListing.cpp  the item and layer listings
//
// The output goes to a file (setOutputFile), to a duplicate of a given descriptor
// (setOutputFileHandle) or, by default, to a duplicate of standard output; the stream is
// closed at the end of the run, never the process's own standard output.
//
// Threads: the protocol setters may be called from any thread (the options are guarded
// by optionsMutex_); execute() and the listings run on the command's thread.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/StackCommand.h"
#include "foundation/Logr.h"
#include "processing/LeftOutItems.h"
#include "platform/PlistValue.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerNode.h"
#include "catalog/layer/SessionPackageFormat.h"

namespace kavrell {

class CommandStatus;
class ContentPackage;
class Dumper;
struct DumpedSliceGroup;
class Envelope;
class LayerSession;
class Metadata;
class PackageList;
class PackageNumberSet;
class Slice;
class SlicePart;
class StackContainer;
class StackState;

class DumpCommand : public StackCommand {
 public:
  static constexpr const char* kCommandName = "dump";
  static constexpr const char* kClassName = "DumpCommand";

  enum Subcommand : int32_t { kDumpSubcommand = 0, kList = 1, kListLayers = 2, kXRefPackages = 3 };
  static constexpr size_t kDumpFlagSetCount = 7;
  // Lines of package numbers are ended before they grow longer than this.
  static constexpr size_t kWrapColumn = 351;
  // Records dumped at once by the data section.
  static constexpr long kRecordJobs = 64;

  // Listing columns.
  enum Column : int64_t {
    kColumnType = 0,
    kColumnKind = 1,
    kColumnAccess = 2,
    kColumnRecord = 3,
    kColumnID = 4,
    kColumnOwner = 5,
    kColumnGroup = 6,
    kColumnSize = 7,
    kColumnCreated = 8,
    kColumnModified = 9,
    kColumnCaptured = 10,
    kColumnName = 11,
    kColumnDisplayName = 12,
    kColumnMarker = 13,
    kColumnLayer = 14,
    kColumnStatus = 15,
    kColumnDebug1 = 16,
  };
  static constexpr uint64_t kNoNameColumn = UINT64_MAX;
  // Dates this close to now (either way) are shown with the time instead of the year.
  static constexpr int64_t kRecentDateSeconds = 15724800;
  // The date style of whole dates for scripts: "2026-12-17 20:26:03 +0000", local time.
  static constexpr uint64_t kDateStyleFull = 5;

  struct Private {};
  explicit DumpCommand(Private);
  ~DumpCommand() override;
  static std::shared_ptr<DumpCommand> make();
  // Registers the maker of this class with the command table (once, at start-up).
  static void registerInCommandTable();

  // ---- Protocol (DumpCommandMessaging) ----
  void setSubcommand(int32_t subcommand);
  // A set index outside 0-6 is ignored.
  void setDumpFlags(uint16_t flags, int64_t set);
  void clearDumpFlags(uint16_t flags, int64_t set);
  void setEnumerateSets(bool on);
  void listNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier);
  void setIncludeDeleted(bool on);
  void setIncludeExcluded(bool on);
  void setColumnFormat(std::vector<int64_t> columns);
  void setDateStyle(uint64_t dateStyle, uint64_t timeStyle);
  void setSizeStyle(int32_t style);
  void setRecursionDepth(uint64_t depth);
  // Made absolute here, once.
  void setOutputFile(const std::string& path);
  // Redirects the output at once to a new stream on a duplicate of the descriptor; when
  // that cannot be made the failure is logged and the output stays where it was.
  void setOutputFileHandle(int fd);
  void setXRefFile(const std::string& path);

  // ---- Properties ----
  int32_t subcommand() const;
  uint16_t dumpFlags(size_t set) const;
  bool enumerateSets() const;
  std::optional<std::string> outputFilePath() const;

  // ---- Overrides ----
  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;
  uint64_t preparationMode() const override;
  void execute() override;

  // ---- Listing values (DumpCommandListing.cpp); public for their tests ----
  // Takes the listing options as they are set now for the run (every listing starts
  // with it; the values below read what it took).
  void setupListing();
  static bool rightJustifyColumn(int64_t column);
  static std::string headingForColumn(int64_t column);
  // By the size style: 0 automatic, 1 bytes, 2 KB, 3 MB, else GB.
  std::string stringForSize(int64_t bytes) const;
  // Empty without a date; with a date style the system formatter's text, else the
  // listing's own Unix form (relative to now).
  std::string stringForDate(const std::optional<PlistDate>& date) const;
  std::string stringForDate(const std::optional<PlistDate>& date, PlistDate now) const;
  std::string displayValueForColumn(int64_t column, const LayerNodeRef& node) const;
  std::string displayValueForColumn(int64_t column, const std::shared_ptr<LayerSession>& layer) const;
  // The text as a terminal may show it: control characters, DEL, the C1 controls and
  // bytes that are not UTF-8 become backslash escapes (\n, \t and the other C escapes,
  // else three octal digits per byte) and a backslash becomes two, so a crafted name can
  // neither move the cursor nor fake a line. Other text stays as it is.
  static std::string textForTerminal(const std::string& text);

 private:
  struct ListOptions {
    std::vector<PlistArray> identifiers;
    std::optional<std::vector<int64_t>> columns;
    uint64_t dateStyle = 0;
    uint64_t timeStyle = 0;
    int32_t sizeStyle = 0;
    bool includeDeleted = false;
    bool includeExcluded = false;
    uint64_t recursionDepth = 0;
  };
  using Row = std::vector<std::string>;

  // ---- DumpCommand.cpp ----
  void openOutput();
  // False when the output could not be written in full (errno says why).
  bool closeOutput();
  void showInEditor(const std::string& path);
  void dump();
  void dumpHeader();
  // Replaces dumpStatus with a new status of that description.
  std::shared_ptr<CommandStatus> newDumpStatus(const std::string& description);
  std::shared_ptr<CommandStatus> dumpStatus() const;

  // ---- DumpCommandData.cpp ----
  void dumpTheData(uint16_t flags);
  void walkDataByPackage(uint16_t flags);
  void walkDataByPosition(uint16_t flags);
  void dumpEnvelope(int64_t position, const std::shared_ptr<Envelope>& envelope, uint16_t flags, Dumper& dumper);
  void envelopePrefix(int64_t position, uint64_t physicalLength, Dumper& dumper) const;
  void dumpPackage(int64_t position, uint64_t physicalLength, const ContentPackage& package, uint16_t flags,
                   Dumper& dumper);
  void dumpFileDetails(const ContentPackage& package, Dumper& dumper);
  void dumpDirectoryDetails(const ContentPackage& package, Dumper& dumper);
  void dumpSessionDetails(const ContentPackage& package, Dumper& dumper);
  // The lines of an item's metadata; `kind` ("file", "directory") names its flags line.
  void dumpMetadata(const Metadata& metadata, const char* kind, Dumper& dumper);
  void dumpDisplayProperties(const Metadata& metadata, bool isFile, Dumper& dumper);
  void dumpPackageList(const PackageList& list, Dumper& dumper);
  void dumpPackageNumberSet(const PackageNumberSet& set, Dumper& dumper);
  void dumpEventBookmarks(const EventBookmarks& bookmarks, Dumper& dumper);
  void dumpSpecialDates(const std::map<std::string, PlistDate>& dates, Dumper& dumper);
  // Appends the pieces to the current line, joined by the separator, and ends it; a piece
  // that would make the line longer than kWrapColumn bytes goes on at `column` in a new line.
  void appendWrapping(const std::vector<std::string>& pieces, const std::string& separator, size_t column,
                      Dumper& dumper);

  // ---- DumpCommandIndexes.cpp ----
  void dumpTheIndex(uint16_t flags);
  void dumpTheFill(uint16_t flags);
  void dumpTheNames(uint16_t flags);

  // ---- DumpCommandHash.cpp ----
  void dumpTheHash(uint16_t flags);

  // ---- DumpCommandLayers.cpp ----
  void dumpTheLayers(uint16_t flags);
  void printLayerNode(Dumper& dumper, const LayerNodeRef& node, bool details);

  // ---- DumpCommandStack.cpp ----
  void dumpTheSlices(uint16_t flags);
  void dumpSliceGroups(const StackState& containerState, uint16_t flags);
  void dumpSliceGroup(const DumpedSliceGroup& group, bool withReferences, Dumper& dumper);
  // With a container, the parts' folder and file names and (flag 0x0020) their records.
  void dumpStackState(const StackState& state, StackContainer* container, uint16_t flags, Dumper& dumper);
  void dumpPartRecords(StackContainer& container, const std::shared_ptr<Slice>& slice,
                       const std::shared_ptr<SlicePart>& part, Dumper& dumper);

  // ---- DumpCommandListing.cpp ----
  void list();
  void listNode(const LayerContainerNodeRef& container, uint64_t depth);
  // An item a repair marked damaged, met by the listing: logged and named at the end,
  // which ends with problems (status 4 on the command line).
  void noteDamagedItem(const std::string& path, bool folder);
  void listLayers();
  std::vector<int64_t> itemOutputColumns();
  std::vector<int64_t> layerOutputColumns();
  void outputRows(std::vector<Row> rows, const std::vector<int64_t>& columns, Dumper& dumper);

  // Options, guarded by optionsMutex_.
  mutable std::mutex optionsMutex_;
  int32_t subcommand_ = kDumpSubcommand;
  std::array<uint16_t, kDumpFlagSetCount> dumpFlags_{};
  bool enumerateSets_ = false;
  ListOptions listOptions_;
  std::optional<std::string> outputFilePath_;
  std::optional<std::string> xrefFilePath_;
  // The stream a handle redirected the output to (owned), if any.
  FILE* handleStream_ = nullptr;

  // The run's state, on the command's thread.
  ListOptions listing_;
  uint64_t nameColumnIndex_ = kNoNameColumn;
  bool vertSeperator_ = false;
  LeftOutItems damagedItems_;
  LogLine damagedLogLine_;
  // Whether the listing goes to a terminal, whose values are escaped (textForTerminal).
  bool escapeForTerminal_ = false;
  FILE* outputStream_ = nullptr;
  std::shared_ptr<Dumper> rootDumper_;
  std::shared_ptr<CommandStatus> dumpStatus_;  // atomic access
  // The widths and the position switch of the data section, which the later sections
  // use too; the defaults stand while the data section has not run.
  bool positionSwitch_ = false;
  int positionWidth_ = 12;
  int numberWidth_ = 6;
  bool enumerateRun_ = false;
  // The deleted folders and files the layer trees printed so far (deletedrefs only).
  std::shared_ptr<PackageNumberSet> deletedSet_;
};

}  // namespace kavrell
