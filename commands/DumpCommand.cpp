// DumpCommand: options, preparation word, execute with its subcommands, the output
// stream and the header of the structural dump.
#include "commands/DumpCommand.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "commands/CrossReferenceSubcommand.h"
#include "commands/Dumper.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/CommandStatusMonitor.h"
#include "platform/ChildProcess.h"
#include "status/CommandStatus.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/package/RepositorySequence.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell {

namespace {

// Flags of each set that make its section run.
constexpr std::array<uint16_t, DumpCommand::kDumpFlagSetCount> kSectionFlags = {0x00F8, 0x000F, 0x000F, 0x0007,
                                                                                 0x000F, 0x0003, 0x0007};

// Controller field values.
constexpr uint64_t kReadOnly = 2;
constexpr uint64_t kLayersRead = 10;
constexpr uint64_t kDataHashCached = 26;
constexpr uint64_t kFillMapTrees = 90;

// The editors tried, in order, after a dump to a regular file.
const char* const kEditorPaths[] = {"/usr/local/bin/bbedit", "/usr/bin/bbedit"};

// Resolved when the option is set, so a later change of the working directory does not move the
// file. With /tmp current, "out.txt" becomes "/tmp/out.txt". An absolute path, an empty one, or
// any path when getcwd fails comes back unchanged.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char current[PATH_MAX];
  if (::getcwd(current, sizeof current) == nullptr) return path;
  return std::string(current) + "/" + path;
}

}  // namespace

DumpCommand::DumpCommand(Private) {}

DumpCommand::~DumpCommand() {
  // This stream is still here only if openOutput did not take it over. A stream in use is held by
  // outputStream_ instead, which closeOutput closes.
  if (handleStream_) std::fclose(handleStream_);
}

std::shared_ptr<DumpCommand> DumpCommand::make() { return std::make_shared<DumpCommand>(Private{}); }

void DumpCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// ---- Protocol ----

void DumpCommand::setSubcommand(int32_t subcommand) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  subcommand_ = subcommand;
}

void DumpCommand::setDumpFlags(uint16_t flags, int64_t set) {
  // The sign is tested before the cast to size_t, so a negative index is turned away like one of 7
  // or more.
  if (set < 0 || size_t(set) >= kDumpFlagSetCount) return;
  std::lock_guard<std::mutex> guard(optionsMutex_);
  // Flags add up over calls: 0x0001 followed by 0x0004 leaves 0x0005. Bits are taken away through
  // clearDumpFlags.
  dumpFlags_[size_t(set)] |= flags;
}

void DumpCommand::clearDumpFlags(uint16_t flags, int64_t set) {
  if (set < 0 || size_t(set) >= kDumpFlagSetCount) return;
  std::lock_guard<std::mutex> guard(optionsMutex_);
  // ~ works on an int, so the cast brings the mask back to 16 bits. Clearing 0x0003 from 0x000F
  // leaves 0x000C.
  dumpFlags_[size_t(set)] &= uint16_t(~flags);
}

void DumpCommand::setEnumerateSets(bool on) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  enumerateSets_ = on;
}

void DumpCommand::listNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  // Each call adds one more entry. A null identifier is not dropped but goes in as an empty array,
  // so the list keeps one entry per call.
  listOptions_.identifiers.push_back(identifier ? identifier->identifiers() : PlistArray());
}

void DumpCommand::setIncludeDeleted(bool on) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  listOptions_.includeDeleted = on;
}

void DumpCommand::setIncludeExcluded(bool on) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  listOptions_.includeExcluded = on;
}

void DumpCommand::setColumnFormat(std::vector<int64_t> columns) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  listOptions_.columns = std::move(columns);
}

void DumpCommand::setDateStyle(uint64_t dateStyle, uint64_t timeStyle) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  listOptions_.dateStyle = dateStyle;
  listOptions_.timeStyle = timeStyle;
}

void DumpCommand::setSizeStyle(int32_t style) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  listOptions_.sizeStyle = style;
}

void DumpCommand::setRecursionDepth(uint64_t depth) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  listOptions_.recursionDepth = depth;
}

void DumpCommand::setOutputFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  outputFilePath_ = absolutePath(path);
}

void DumpCommand::setOutputFileHandle(int fd) {
  // The stream gets a descriptor of its own, so closing it leaves the caller's fd open.
  // Close-on-exec keeps it out of programs started later.
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE* stream = duplicate >= 0 ? ::fdopen(duplicate, "w") : nullptr;
  if (!stream) {
    // Built before the close below, which could overwrite the errno that the exception reports.
    KLException failure = KLException::errnoWithName(KLException::IO, "unable to redirect output");
    if (duplicate >= 0) ::close(duplicate);
    Logr::log(kLogFailure, failure);
    return;
  }
  std::lock_guard<std::mutex> guard(optionsMutex_);
  // A handle set earlier but not yet taken by a run is closed here; the last one given wins.
  if (handleStream_) std::fclose(handleStream_);
  handleStream_ = stream;
}

void DumpCommand::setXRefFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  xrefFilePath_ = absolutePath(path);
}

int32_t DumpCommand::subcommand() const {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  return subcommand_;
}

uint16_t DumpCommand::dumpFlags(size_t set) const {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  return set < kDumpFlagSetCount ? dumpFlags_[set] : 0;
}

bool DumpCommand::enumerateSets() const {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  return enumerateSets_;
}

std::optional<std::string> DumpCommand::outputFilePath() const {
  std::lock_guard<std::mutex> guard(optionsMutex_);
  return outputFilePath_;
}

bool DumpCommand::supportsOperation(const std::string& operation) const {
  // These names repeat the protocol setters by hand. A setter added to the class has to be added
  // here too, or the question goes on to StackCommand.
  static const char* const kOperations[] = {
      "setSubcommand",      "setDumpFlags",      "clearDumpFlags", "setEnumerateSets", "listNodeIdentifiedBy",
      "setIncludeDeleted",  "setIncludeExcluded", "setColumnFormat", "setDateStyle",    "setSizeStyle",
      "setRecursionDepth",  "setOutputFile",     "setOutputFileHandle", "setXRefFile"};
  for (const char* name : kOperations) {
    if (operation == name) return true;
  }
  return StackCommand::supportsOperation(operation);
}

std::string DumpCommand::functionalDescriptionBrief(bool) const {
  const std::string archive = repositoryDisplayName();
  return archive.empty() ? std::string("Dump") : "Dump " + archive;
}

uint64_t DumpCommand::preparationMode() const {
  using namespace PreparationMode;
  // The base for every run: the package store and the package index, both read-only. This is why
  // the index section (set 1) asks for nothing more below.
  uint64_t mode = kRead | kPackageStoreField.place(kReadOnly) | kPackageIndexField.place(kReadOnly);
  std::lock_guard<std::mutex> guard(optionsMutex_);
  // The listings and the cross reference need the layers whatever the dump flags say, so the flags
  // are not looked at for them.
  if (subcommand_ != kDumpSubcommand) return mode | kLayerSetField.place(kLayersRead);
  // The masks here and below match kSectionFlags for sets 2 to 5 and must change with it, or a
  // section would run without its part being asked for. Set 6 differs: its section runs for any of
  // 0x0007, but just 0x0002 asks for the layers.
  if ((dumpFlags_[3] & 0x0007) != 0 || (dumpFlags_[6] & 0x0002) != 0) mode |= kLayerSetField.place(kLayersRead);
  if ((dumpFlags_[2] & 0x000F) != 0) mode |= kDataHashField.place(kDataHashCached);
  if ((dumpFlags_[4] & 0x000F) != 0) mode |= kFillMapField.place(kFillMapTrees);
  if ((dumpFlags_[5] & 0x0003) != 0) mode |= kPackageNamesField.place(kReadOnly);
  return mode;
}

// ---- Execution ----

void DumpCommand::execute() {
  // The output comes before the archive, so a path that cannot be opened ends the run before any
  // preparation.
  openOutput();
  // Read once, so a setSubcommand call from another thread during preparation does not change what
  // this run does.
  const int32_t which = subcommand();
  try {
    prepareRepository();
    // If preparation throws, there is no root Dumper yet; closeOutput allows for that and goes
    // straight to the stream.
    rootDumper_ = Dumper::makeWithStream(outputStream_);
    switch (which) {
      case kDumpSubcommand: dump(); break;
      case kList: list(); break;
      case kListLayers: listLayers(); break;
      case kXRefPackages:
        // The inner lambda copies the path under the lock and lets go of it before run starts, so
        // the setters are not blocked for the whole cross reference.
        CrossReferenceSubcommand(*repository()).run([this] {
          std::lock_guard<std::mutex> guard(optionsMutex_);
          return xrefFilePath_;
        }());
        break;
      // setSubcommand accepts any number. An unknown one writes nothing, and the run still goes
      // through the normal closing steps.
      default: break;
    }
  } catch (const std::exception& failure) {
    // What was written goes out, the place in the output order is given up and the
    // stream is closed, so a later run of this process is not kept waiting behind it.
    closeOutput();
    stopWithException(failure);
    throw;
  }
  if (!closeOutput()) {
    // The listing never reached its reader (full disk, closed pipe): not a success.
    const KLException failure = KLException::errnoWithName(KLException::IO, "cannot write output stream");
    stopWithException(failure);
    throw failure;
  }
  if (auto package = repository(); package && package->isOpen()) package->close();
  // The stream is closed by now, so the editor finds the whole text. The regular-file test leaves
  // out devices and pipes such as /dev/stdout.
  if (auto path = outputFilePath()) {
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) showInEditor(*path);
  }
  // Thrown last, after the output is closed and the package shut, so the caller gets the complete
  // listing as well as the report.
  if (damagedItems_.count() != 0) {
    // The listing is whole, but what it shows of these items is not what was captured.
    KLException problems(KLException::Info, "problems encountered");
    problems.setSoft(true).setFlag(".Complete").setPreferredLogClass(kLogCaution);
    damagedItems_.describeIn(problems);
    throw problems;
  }
}

// Picks the stream for the run: the file path first, then a given handle, then standard output.
// Whichever it is, outputStream_ owns it until closeOutput.
void DumpCommand::openOutput() {
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> guard(optionsMutex_);
    path = outputFilePath_;
    if (path && handleStream_) {
      // A file given takes the place of a handle given before.
      std::fclose(handleStream_);
      handleStream_ = nullptr;
    }
    if (!path && handleStream_) {
      // Ownership moves to outputStream_. Clearing handleStream_ keeps the destructor or a later
      // setOutputFileHandle from closing the same stream again.
      outputStream_ = handleStream_;
      handleStream_ = nullptr;
    }
  }
  if (path) {
    // "w" empties an existing file at once, even if the run fails later; "e" sets close-on-exec.
    outputStream_ = std::fopen(path->c_str(), "we");
    if (!outputStream_) {
      throw KLException::errnoWithName(KLException::IO, "cannot open output stream").setStrPath(*path);
    }
    return;
  }
  if (outputStream_) return;
  // The default: a stream of its own on standard output, so that closing it at the end
  // leaves the process's standard output open.
  const int duplicate = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  outputStream_ = duplicate >= 0 ? ::fdopen(duplicate, "w") : nullptr;
  if (!outputStream_) {
    if (duplicate >= 0) ::close(duplicate);
    throw KLException::errnoWithName(KLException::IO, "cannot open output stream").setStrPath("/dev/stdout");
  }
}

// The order matters: commit the root Dumper, flush, detach the stream from Dumper, then close it.
// Without an open stream it returns true, so calling it again does no harm.
bool DumpCommand::closeOutput() {
  if (rootDumper_) {
    rootDumper_->commit();
    rootDumper_.reset();
  }
  if (!outputStream_) return true;
  errno = 0;
  Dumper::finishOutput();  // its flush sets errno when the last write fails
  const int flushErrno = errno;
  // Dumper must not keep a pointer to a stream that fclose is about to free.
  if (Dumper::outputStream() == outputStream_) Dumper::setOutputStream(stdout);
  // A write that failed (on the writer thread or in the flush) leaves its mark on the
  // stream; whatever is still buffered is written by fclose.
  const bool writtenBefore = std::ferror(outputStream_) == 0;
  // ferror had to be read first, because the stream is gone after this call even when it fails.
  const bool closed = std::fclose(outputStream_) == 0;  // sets errno when it fails
  outputStream_ = nullptr;
  if (writtenBefore && closed) return true;
  // fclose may have changed errno, so the flush's value is put back. A full disk met in the flush
  // gives ENOSPC; a failure on the writer thread set that thread's own errno, so 0 is seen here
  // and EIO stands in.
  if (!writtenBefore) errno = flushErrno != 0 ? flushErrno : EIO;
  return false;
}

void DumpCommand::showInEditor(const std::string& path) {
  // The editor runs on its own; the command does not wait for it.
  std::thread([path] {
    for (const char* editor : kEditorPaths) {
      if (::access(editor, X_OK) != 0) continue;
      try {
        ChildLaunch launch;
        launch.program = editor;
        launch.arguments = {path};
        launch.environment = ChildProcess::standardEnvironment(::getuid());
        ChildProcess child(launch);
        child.wait();
        // The first editor that could be launched ends the search, whatever its exit status; a
        // launch that throws moves on to the next path.
        return;
      } catch (const std::exception& failure) {
        Logr::log(kLogMinutia, failure);  // a failed launch is ignored
      }
    }
  }).detach();
}

// ---- The structural dump: header ----

void DumpCommand::dump() {
  std::array<uint16_t, kDumpFlagSetCount> flags;
  {
    std::lock_guard<std::mutex> guard(optionsMutex_);
    // One copy serves the whole dump, so setters called meanwhile cannot switch sections on or off
    // halfway.
    flags = dumpFlags_;
    enumerateRun_ = enumerateSets_;
  }
  dumpHeader();
  // The sections run in a fixed order; in set 0 only the low byte decides.
  if ((flags[0] & 0x00FF & kSectionFlags[0]) != 0) dumpTheData(flags[0]);
  if ((flags[1] & kSectionFlags[1]) != 0) dumpTheIndex(flags[1]);
  if ((flags[2] & kSectionFlags[2]) != 0) dumpTheHash(flags[2]);
  if ((flags[3] & kSectionFlags[3]) != 0) dumpTheLayers(flags[3]);
  if ((flags[4] & kSectionFlags[4]) != 0) dumpTheFill(flags[4]);
  if ((flags[5] & kSectionFlags[5]) != 0) dumpTheNames(flags[5]);
  if ((flags[6] & kSectionFlags[6]) != 0) dumpTheSlices(flags[6]);
}

std::shared_ptr<CommandStatus> DumpCommand::newDumpStatus(const std::string& description) {
  auto status = CommandStatus::make(statusMonitor(), description);
  // Paired with the atomic load in dumpStatus, so a reader on another thread gets either the old
  // or the new status and keeps it alive while using it.
  std::atomic_store(&dumpStatus_, status);
  return status;
}

std::shared_ptr<CommandStatus> DumpCommand::dumpStatus() const { return std::atomic_load(&dumpStatus_); }

void DumpCommand::dumpHeader() {
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
  // Used without a null test here: execute has prepared the repository and made rootDumper_ before
  // dump runs.
  const auto& package = repository();
  Dumper& out = *rootDumper_;
  out.line(package->completePath());
  for (const auto& controller : package->openFileControllers()) {
    const std::string last = stringWithReadableBuildVersion(controller->lastClientVersion());
    const std::string read = stringWithReadableBuildVersion(controller->earliestCompatibleReadVersion());
    const std::string change = stringWithReadableBuildVersion(controller->earliestCompatibleChangeVersion());
    // A negative length is raised to 0 before the cast; -1 would otherwise show as
    // 18446744073709551615 bytes.
    const std::string length = stringWithReadableSizeDetail(uint64_t(std::max<int64_t>(0, controller->recordedFileLength())));
    out.formattedLine("    %-10s %-10s %-10s %s, %s, format=%u, sequence=%u", last.c_str(), read.c_str(),
                      change.c_str(), controller->className().c_str(), length.c_str(),
                      unsigned(controller->formatVersion()), unsigned(controller->sequence()));
  }
  // The title is printed even when there is no recorded sequence, and then nothing stands below
  // it.
  out.line("    recorded sequence:");
  if (auto sequence = package->fileSequence()) {
    if (const auto& recorded = sequence->recordedSequences()) {
      for (const auto& [name, number] : *recorded) {
        out.formattedLine("    %6s: %s", std::to_string(number).c_str(), name.c_str());
      }
    }
  }
  if (auto status = RepositoryStatus::statusForRepository(*package)) {
    std::vector<std::string> keys = status->propertyKeys();
    // Sorted so that the properties appear in the same order from one dump to the next, whatever
    // order propertyKeys gives.
    std::sort(keys.begin(), keys.end());
    out.blankLine();
    for (const auto& key : keys) {
      out.formattedLine("%24s: %s", key.c_str(), status->propertyForKey(key).description().c_str());
    }
  }
}

}  // namespace kavrell
