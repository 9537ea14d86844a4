#include "tool/ToolWrapper.h"

#include <fcntl.h>
#include <getopt.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "tool/ToolMessages.h"

namespace kavrell {

namespace {

// The first code of the long-only options of a wrapper.
constexpr int kFirstLongOnlyCode = 1000;
// Item lists from standard input: lines (newline included) up to PATH_MAX bytes.
constexpr size_t kItemLineBuffer = 1056;
constexpr size_t kItemLineLimit = 1024;

// The options whose values must not stay readable in the process list.
bool isSecretOption(const ToolOptionDef& def) { return def.longName == "password" || def.longName == "passphrase"; }

// Overwrites an argument's bytes where the kernel shows them (/proc/PID/cmdline is the
// argument vector's own memory); "-" (read standard input) stays, it tells nothing.
void hideArgumentInPlace(char* text) {
  if (!text || std::strcmp(text, "-") == 0) return;
  std::memset(text, 'x', std::strlen(text));
}

std::vector<std::string>& processArgumentList() {
  static std::vector<std::string> arguments;
  return arguments;
}

// The text of a file as UTF-8: a UTF-16 file is known by its byte-order mark, a UTF-8
// mark is dropped.
std::string decodeFileText(const std::string& bytes) {
  auto startsWith = [&](const char* mark) { return bytes.compare(0, 2, mark, 2) == 0 && bytes.size() >= 2; };
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  const char* codepage = nullptr;
  if (startsWith("\xFF\xFE")) codepage = "UTF-16LE";
  if (startsWith("\xFE\xFF")) codepage = "UTF-16BE";
  if (!codepage) return bytes;
  icu::UnicodeString text(bytes.data() + 2, int32_t(bytes.size() - 2), codepage);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

// Reads the file into bytes; the errno of a failure.
std::optional<int> readWholeFile(const std::string& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    bytes.append(chunk, size_t(got));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

ToolWrapper::ToolWrapper(const ToolVerbProfile& profile) : profile_(profile) {}

ToolWrapper::~ToolWrapper() = default;

void ToolWrapper::prepare() {
  initCommandProcess();
  buildOptionTables();
}

const ToolOptionTable& ToolWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'i', "itemlist", true, 'i', toolOption(&ToolWrapper::itemListOption)},
  };
  return table;
}

std::vector<const ToolOptionTable*> ToolWrapper::optionTables() const { return {&ToolWrapper::argsDef()}; }

std::vector<const ToolOptionTable*> ToolWrapper::withTable(const ToolOptionTable& own,
                                                           std::vector<const ToolOptionTable*> base) {
  base.insert(base.begin(), &own);
  return base;
}

void ToolWrapper::buildOptionTables() {
  optionDefs_.clear();
  getOptShorts_.clear();
  getOptOptions_.clear();
  const std::vector<const ToolOptionTable*> tables = optionTables();
  // Lettered rows first (subclass tables before base tables), then the long-only rows
  // in the same order, numbered from 1000.
  for (const ToolOptionTable* table : tables) {
    for (const ToolOptionDef& row : *table) {
      if (row.longName.empty()) break;
      if (row.shortOption == 0) continue;
      getOptShorts_ += char(row.shortOption);
      if (row.takesArgument) getOptShorts_ += ':';
      optionDefs_.push_back(row);
      optionDefs_.back().code = row.shortOption;
    }
  }
  int nextCode = kFirstLongOnlyCode;
  for (const ToolOptionTable* table : tables) {
    for (const ToolOptionDef& row : *table) {
      if (row.longName.empty()) break;
      if (row.shortOption != 0) continue;
      optionDefs_.push_back(row);
      optionDefs_.back().code = nextCode++;
    }
  }
  // The descriptors point into optionDefs_, which does not change from here on.
  for (const ToolOptionDef& def : optionDefs_)
    getOptOptions_.push_back({def.longName.c_str(), def.takesArgument ? required_argument : no_argument, nullptr,
                              def.code});
  getOptOptions_.push_back({nullptr, 0, nullptr, 0});
}

// The argument cursor

int ToolWrapper::argumentCursor() { return optind; }

void ToolWrapper::setArgumentCursor(int index) { optind = index; }

std::optional<std::string> ToolWrapper::snatchNextArgument(int argc, char** argv) {
  if (optind < 1) optind = 1;
  if (optind >= argc) return std::nullopt;
  return std::string(argv[optind++]);
}

void ToolWrapper::setProcessArguments(int argc, char** argv) {
  auto& arguments = processArgumentList();
  arguments.assign(argv, argv + argc);
}

bool ToolWrapper::hasArgument(const std::string& text) {
  for (const auto& argument : processArgumentList())
    if (argument == text) return true;
  return false;
}

std::string ToolWrapper::snatchRequiredArgument(const std::string& name, int argc, char** argv) {
  std::optional<std::string> argument = snatchNextArgument(argc, argv);
  if (!argument) toolFailure("Missing " + name + " argument");
  return *argument;
}

// Parsing

void ToolWrapper::parseArguments(int argc, char** argv) {
  parseRequiredArguments(argc, argv);
  parseOptionArguments(argc, argv);
  while (std::optional<std::string> argument = snatchNextArgument(argc, argv)) parseNonOptionArgument(*argument);
  setup();
}

void ToolWrapper::parseRequiredArguments(int, char**) {}

void ToolWrapper::parseOptionArguments(int argc, char** argv) {
  // The scanner starts afresh (optind 0) on a view of the vector whose first element is
  // the one before the cursor, so it begins at the cursor and permutes only what is left.
  // Between scans the shared cursor holds the real index, so handlers that take further
  // arguments see the same position.
  int start = std::clamp(optind, 1, std::max(argc, 1));
  int viewOffset = start - 1;
  int viewCount = argc - viewOffset;
  char** view = argv + viewOffset;
  opterr = 0;
  int viewIndex = 0;
  for (;;) {
    optind = viewIndex;
    optopt = 0;
    int code = getopt_long(viewCount, view, getOptShorts_.c_str(), getOptOptions_.data(), nullptr);
    viewIndex = optind;
    optind = viewIndex + viewOffset;
    if (code == -1) break;
    if (code == '?') {
      std::string scanned = optind >= 1 ? argv[optind - 1] : std::string();
      // A bad letter inside a group of letters ("-xv") leaves the cursor on the group.
      if (optopt != 0 && optind < argc && argv[optind][0] == '-' && argv[optind][1] != '-' &&
          std::strchr(argv[optind] + 1, optopt) != nullptr)
        scanned = argv[optind];
      invalidArgument(scanned, "Unrecognized option");
    }
    dispatchOption(code, optarg);
    viewIndex = optind - viewOffset;
  }
}

void ToolWrapper::dispatchOption(int code, char* argument) {
  for (const ToolOptionDef& def : optionDefs_) {
    if (def.code != code) continue;
    std::optional<std::string> text;
    if (def.takesArgument) text = std::string(argument ? argument : "");
    if (def.takesArgument && isSecretOption(def)) hideArgumentInPlace(argument);
    if (def.handler) def.handler(*this, text);
    return;
  }
  invalidArgument(std::nullopt, "Unrecognized option");
}

void ToolWrapper::parseNonOptionArgument(const std::string& argument) {
  invalidArgument(argument, "Unexpected argument");
}

// Item lists

void ToolWrapper::readItemsFromStandardInput(std::vector<std::string>& items) {
  char buffer[kItemLineBuffer];
  bool readAny = false;
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    readAny = true;
    size_t length = std::strlen(buffer);
    if (length > kItemLineLimit)
      invalidArgument("--itemlist", "Item read from stdin is too long; cannot exceed PATH_MAX bytes");
    if (length > 0 && buffer[length - 1] == '\n') --length;
    items.emplace_back(buffer, length);
  }
  if (!readAny) invalidArgument("--itemlist", "Could not read items from stdin");
}

void ToolWrapper::itemListOption(const std::string& argument) {
  if (!acceptNonOptionItemsFromList()) invalidArgument("--itemlist", "this command does not accept item lists");
  std::vector<std::string> items;
  if (argument == "-") {
    readItemsFromStandardInput(items);
  } else {
    std::string bytes;
    if (std::optional<int> error = readWholeFile(argument, bytes)) invalidArgument(argument, std::strerror(*error));
    std::string text = decodeFileText(bytes);
    size_t begin = 0;
    while (begin <= text.size()) {
      size_t end = text.find_first_of("\r\n", begin);
      if (end == std::string::npos) end = text.size();
      items.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  for (const std::string& item : items)
    if (!item.empty()) parseNonOptionArgument(item);
}

// Failure reports

void ToolWrapper::invalidArgument(const std::optional<std::string>& argument, const std::string& description) {
  std::string prefix = argument ? "Invalid argument '" + *argument + "'" : std::string("Missing argument");
  ToolMessage(prefix + ": " + description);
  std::fprintf(stderr, "* Syntax: %s %s\n", profile_.verb.c_str(), profile_.syntax.c_str());
  ToolExit(1);
}

void ToolWrapper::commandFailure(const std::string& reason, const std::vector<std::string>& lines) {
  ToolMessage(wholeCommand() + " process failed: " + reason);
  ToolMessageLines(lines);
  ToolExit(2);
}

void ToolWrapper::commandIncomplete(const std::string& reason) {
  ToolMessage(wholeCommand() + " process incomplete: " + reason);
}

void ToolWrapper::toolFailure(const std::string& text) {
  ToolMessage(text);
  ToolExit(1);
}

void ToolWrapper::softItem(const std::string& itemPath, const std::exception& failure) {
  LogLine heading = Logr::logPlaceholder(kLogCaution, nullptr, "Problems processing items", "toolprobitems");
  LogLine line = Logr::log(kLogDetails, heading, itemPath);
  const auto* named = dynamic_cast<const KLException*>(&failure);
  const PlistValue* errDescription = nullptr;
  if (named) {
    auto found = named->details().find("ErrDescription");
    if (found != named->details().end() && found->second.isString()) errDescription = &found->second;
  }
  if (errDescription) {
    const std::string& description = *errDescription->string();
    Logr::log(kLogDetails, line, named->reason() + " (" + description + ")");
    Logr::log(kLogDebug, line, failure);
    std::fprintf(stderr, "* %s: %s (%s)\n", itemPath.c_str(), named->reason().c_str(), description.c_str());
  } else {
    Logr::log(kLogDetails, line, failure);
    std::string description = named ? named->description() : std::string(failure.what());
    std::fprintf(stderr, "* %s: %s\n", itemPath.c_str(), description.c_str());
  }
}

}  // namespace kavrell
