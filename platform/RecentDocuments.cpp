/*
 * Keeps archive entries in a shared XBEL list by reading the whole file, turning it into a tree of
 * nodes, changing that tree and writing all of it back. Listing goes from readList through
 * parseTree to archivesOf; noting takes the same first two steps, then edits the tree and
 * serializes it into a temporary file that is renamed over the list. An absent file counts as an
 * empty list, while an unreadable or damaged one ends the work before anything is written. No tree
 * or text is kept between calls, so each call reads the file again.
 */
#include "platform/RecentDocuments.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/RegularFileOpening.h"
#include "platform/SystemLog.h"
#include "platform/UserFolders.h"

namespace kavrell {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Also bounds the recursion of serializeInto, which goes one call deeper per level.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxElements = 1'000'000;
constexpr const char* kFreedesktopOwner = "http://freedesktop.org";

// The list as read: elements with their attributes in document order, and the text
// between them, so that what this program does not touch is written back as it was.
struct Node {
  std::string name;  // empty for text
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Node> children;

  const std::string* attribute(std::string_view key) const {
    for (const auto& [name, value] : attributes)
      if (name == key) return &value;
    return nullptr;
  }
  // Replaces the value in place, so the attribute keeps its position in the written list; a new
  // key goes last.
  void setAttribute(const std::string& key, const std::string& value) {
    for (auto& attribute : attributes)
      if (attribute.first == key) {
        attribute.second = value;
        return;
      }
    attributes.emplace_back(key, value);
  }
  // Finds the first child of that name or, with a key, the first whose attribute also equals
  // value. The pointer holds only until this node's children change.
  Node* child(std::string_view childName, std::string_view key = {}, std::string_view value = {}) {
    for (auto& node : children) {
      if (node.name != childName) continue;
      if (key.empty()) return &node;
      const std::string* found = node.attribute(key);
      if (found && *found == value) return &node;
    }
    return nullptr;
  }
  // Appends an element indented as the list's own elements are.
  Node& append(Node element, const std::string& indent) {
    // The closing tag stands two columns further left: for an indent of a line break and four
    // spaces, closing is a line break and two.
    const std::string closing = indent.size() >= 2 ? indent.substr(0, indent.size() - 2) : std::string();
    // The old text before the closing tag gives way to the new indent; kept, it would leave a
    // blank line.
    if (!children.empty() && children.back().name.empty()) children.pop_back();
    children.push_back(Node{{}, indent, {}, {}});
    children.push_back(std::move(element));
    children.push_back(Node{{}, closing, {}, {}});
    // The element is second to last, before the closing text. The reference goes stale at the next
    // append to this same node.
    return children[children.size() - 2];
  }
};

Node element(std::string name, std::vector<std::pair<std::string, std::string>> attributes = {}) {
  return Node{std::move(name), {}, std::move(attributes), {}};
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// Builds the tree while expat reads; the first refusal stops the parser.
class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

  Node root;
  std::string refusal;

  static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<TreeBuilder*>(data)->start(name, attributes);
  }
  // After a stop, expat may still report the end of an empty element whose start was refused and
  // never pushed. Both refusals in start happen below an open root, so there is still an entry to
  // pop.
  static void onEnd(void* data, const XML_Char*) { static_cast<TreeBuilder*>(data)->open_.pop_back(); }
  static void onText(void* data, const XML_Char* text, int length) {
    static_cast<TreeBuilder*>(data)->addText(text, size_t(length));
  }
  static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(data)->refuse("document type declarations are refused");
  }
  static void onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
    static_cast<TreeBuilder*>(data)->refuse("entity declarations are refused");
  }

 private:
  void start(const XML_Char* name, const XML_Char** attributes) {
    // open_ holds the ancestors: the root enters at size 0, and an element at level 65 is refused.
    if (open_.size() >= kMaxDepth) return refuse("nested too deeply");
    if (++elements_ > kMaxElements) return refuse("too many elements");
    Node* node;
    if (open_.empty()) {
      node = &root;
    } else {
      open_.back()->children.push_back(Node{});
      node = &open_.back()->children.back();
    }
    node->name = name;
    for (size_t i = 0; attributes[i] && attributes[i + 1]; i += 2) node->attributes.emplace_back(attributes[i], attributes[i + 1]);
    open_.push_back(node);
  }
  void addText(const XML_Char* text, size_t length) {
    if (open_.empty()) return;
    auto& children = open_.back()->children;
    // expat may hand over one run of text in several pieces; they are joined into one node, so
    // append can replace a trailing run whole.
    if (children.empty() || !children.back().name.empty()) children.push_back(Node{});
    children.back().text.append(text, length);
  }
  void refuse(const char* why) {
    // Callbacks can still arrive after a stop, so the first reason is kept.
    if (refusal.empty()) refusal = why;
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  // Pointers into the tree stay valid: an element's children grow only while it is the
  // innermost open element, and then no deeper pointer is held.
  std::vector<Node*> open_;
  size_t elements_ = 0;
};

// The tree of a list, or the reason it is none. An empty text is an empty list.
std::optional<Node> parseTree(std::string_view text, std::string& damage) {
  // expat reports an error for a text without a root element, so the empty list is built by hand.
  if (text.empty()) return element("xbel", {{"version", "1.0"}});
  // The limit also keeps the size within the int that XML_Parse takes below.
  if (text.size() > RecentDocuments::kMaxBytes) {
    damage = "larger than its limit";
    return std::nullopt;
  }
  // The encoding given here overrides the one a document declares. Without namespace processing,
  // names keep their prefixes, so "mime:mime-type" can be looked up as written.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) {
    damage = "no XML parser";
    return std::nullopt;
  }
  TreeBuilder builder(parser.get());
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &TreeBuilder::onStart, &TreeBuilder::onEnd);
  XML_SetCharacterDataHandler(parser.get(), &TreeBuilder::onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), &TreeBuilder::onDoctype);
  XML_SetEntityDeclHandler(parser.get(), &TreeBuilder::onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text is passed as final, so an element still open at its end is an error.
  const XML_Status status = XML_Parse(parser.get(), text.data(), int(text.size()), XML_TRUE);
  // A refusal also makes XML_Parse fail, so it is tested first; otherwise the damage would only
  // say that parsing was aborted.
  if (!builder.refusal.empty()) {
    damage = builder.refusal;
  } else if (status != XML_STATUS_OK) {
    damage = std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get()));
  } else if (builder.root.name != "xbel") {
    damage = "its root element is not xbel";
  } else {
    return std::move(builder.root);
  }
  return std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; none for anything else.
std::optional<TimePoint> parseTime(const std::string* text) {
  if (!text) return std::nullopt;
  int year, month, day, hour, minute, second, used = 0;
  // used receives the number of characters consumed, which catches short fields:
  // "2025-1-02T03:04:05" fills all six values but stops at 18.
  if (std::sscanf(text->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
          6 ||
      used != 19)
    return std::nullopt;
  size_t at = 19;
  // Each digit counts a tenth of the one before: ".5" gives 500000. After six digits scale is 0,
  // so further ones are accepted but add nothing.
  long micros = 0, scale = 100000;
  if (at < text->size() && (*text)[at] == '.') {
    for (++at; at < text->size() && std::isdigit(static_cast<unsigned char>((*text)[at])); ++at) {
      micros += ((*text)[at] - '0') * scale;
      scale /= 10;
    }
  }
  // Exactly one character may remain and it must be Z, so offsets such as "+01:00" and trailing
  // text are refused.
  if (at + 1 != text->size() || (*text)[at] != 'Z') return std::nullopt;
  // The clock counts nanoseconds in 64 bits: years far from ours do not fit, and are no
  // real visit anyway.
  if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm takes the fields as UTC whatever the local zone, and carries over what the ranges let
  // through: 31 April becomes 1 May, second 60 the next minute.
  return std::chrono::system_clock::from_time_t(::timegm(&fields)) + std::chrono::microseconds(micros);
}

std::string formatTime(TimePoint time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 need one second less to keep the fraction
  // positive: -1 microsecond becomes second -1 and fraction 999999.
  const std::time_t seconds = std::time_t(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
  const long fraction = long(micros - int64_t(seconds) * 1'000'000);
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, fraction);
  return text;
}

// Needs an absolute path and a name before the extension: "/a.varnia" passes, "/.varnia" does not.
// The comparison is case-sensitive.
bool isArchivePath(std::string_view path) {
  constexpr std::string_view extension = ".varnia";
  if (path.size() <= extension.size() || path.front() != '/') return false;
  if (path.substr(path.size() - extension.size()) != extension) return false;
  return path[path.size() - extension.size() - 1] != '/';
}

std::vector<RecentDocument> archivesOf(const Node& root) {
  std::vector<RecentDocument> archives;
  for (const Node& node : root.children) {
    if (node.name != "bookmark") continue;
    const std::string* href = node.attribute("href");
    if (!href) continue;
    const auto path = RecentDocuments::pathOfFileURI(*href);
    if (!path || !isArchivePath(*path)) continue;
    // Starts at the epoch, so an entry without a readable time is still listed, but behind the
    // dated ones.
    TimePoint noted{};
    for (const char* key : {"added", "modified", "visited"}) {
      if (auto time = parseTime(node.attribute(key))) noted = std::max(noted, *time);
    }
    archives.push_back({*path, noted});
  }
  // Stable, so entries with equal times stay in the order of the list.
  std::stable_sort(archives.begin(), archives.end(),
                   [](const RecentDocument& a, const RecentDocument& b) { return a.noted > b.noted; });
  return archives;
}

// Compares decoded paths rather than addresses, so an entry that another program escaped
// differently ("%2d" for "-") is found and not added twice.
Node* bookmarkFor(Node& root, const std::string& path) {
  for (Node& node : root.children) {
    if (node.name != "bookmark") continue;
    const std::string* href = node.attribute("href");
    if (href && RecentDocuments::pathOfFileURI(*href) == path) return &node;
  }
  return nullptr;
}

// This program's record in a bookmark: the freedesktop metadata, its mime type, and the
// application entry, made where missing.
void noteApplication(Node& bookmark, const std::string& now) {
  // Walks down one level at a time. Each append changes only the children of the node it is called
  // on, so the pointers to the levels above stay valid.
  Node* info = bookmark.child("info");
  if (!info) info = &bookmark.append(element("info"), "\n    ");
  Node* metadata = info->child("metadata", "owner", kFreedesktopOwner);
  if (!metadata) metadata = &info->append(element("metadata", {{"owner", kFreedesktopOwner}}), "\n      ");
  if (!metadata->child("mime:mime-type"))
    metadata->append(element("mime:mime-type", {{"type", RecentDocuments::kMimeType}}), "\n        ");
  // Looked up only after the mime type is in place: that append can move metadata's children and
  // would invalidate an earlier pointer.
  Node* applications = metadata->child("bookmark:applications");
  if (!applications) applications = &metadata->append(element("bookmark:applications"), "\n        ");
  Node* application = applications->child("bookmark:application", "name", RecentDocuments::kApplicationName);
  if (!application) {
    applications->append(element("bookmark:application", {{"name", RecentDocuments::kApplicationName},
                                                           {"exec", std::string("'") +
                                                                        RecentDocuments::kApplicationName + " %u'"},
                                                           {"modified", now},
                                                           {"count", "1"}}),
                         "\n          ");
    return;
  }
  const std::string* count = application->attribute("count");
  // A missing or unreadable count gives 0 and restarts at 1 below, as does one of 1,000,000,000 or
  // more; a count of 3 becomes 4.
  long value = count ? std::strtol(count->c_str(), nullptr, 10) : 0;
  application->setAttribute("modified", now);
  application->setAttribute("count", std::to_string(value > 0 && value < 1'000'000'000 ? value + 1 : 1));
}

// Quotes, tabs and line breaks are escaped only in attributes, where a parser would end the value
// at the quote or turn the white space into spaces.
void escapeInto(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\'': out += attribute ? "&apos;" : "'"; break;
      case '\t': out += attribute ? "&#9;" : "\t"; break;
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      // Escaped in text too, since XML parsers turn a bare carriage return into a line feed.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void serializeInto(std::string& out, const Node& node) {
  // Text nodes are the ones without a name. Element and attribute names go out unescaped, as they
  // come from expat or from constants here.
  if (node.name.empty()) return escapeInto(out, node.text, false);
  out += '<';
  out += node.name;
  for (const auto& [key, value] : node.attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    escapeInto(out, value, true);
    out += '"';
  }
  // An element read as an empty pair of tags is written in this short form as well, which means
  // the same in XML.
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const Node& child : node.children) serializeInto(out, child);
  out += "</";
  out += node.name;
  out += '>';
}

void report(const RecentDocuments::Reporter& reporter, const std::string& line) {
  if (reporter) return reporter(line);
  SystemLog::write(SystemLog::Type::Default, line);
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// A new user may have no ~/.local/share yet.
void makeFoldersAbove(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

// Without a data folder the path is empty, which turns listing and noting off.
RecentDocuments::RecentDocuments() : RecentDocuments(defaultFilePath().value_or(std::string())) {}

RecentDocuments::RecentDocuments(std::string filePath, Clock clock, Reporter reporter)
    : filePath_(std::move(filePath)), clock_(std::move(clock)), reporter_(std::move(reporter)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<std::string> RecentDocuments::defaultFilePath() {
  auto data = userDataFolder();
  if (!data) return std::nullopt;
  return *data + "/recently-used.xbel";
}

RecentDocuments::Parsed RecentDocuments::parse(std::string_view text) {
  Parsed parsed;
  // parseTree fills damage only when it returns no tree, so an empty damage marks a list that was
  // read.
  if (auto root = parseTree(text, parsed.damage)) parsed.archives = archivesOf(*root);
  return parsed;
}

std::optional<std::string> RecentDocuments::withArchiveNoted(std::string_view text, const std::string& path,
                                                             TimePoint now) {
  std::string damage;
  auto root = parseTree(text, damage);
  if (!root) return std::nullopt;
  // The records added below use both prefixes, so a root that lacks a declaration gets it; one
  // already there is kept, whatever its value.
  if (!root->attribute("xmlns:bookmark"))
    root->setAttribute("xmlns:bookmark", "http://www.freedesktop.org/standards/desktop-bookmarks");
  if (!root->attribute("xmlns:mime"))
    root->setAttribute("xmlns:mime", "http://www.freedesktop.org/standards/shared-mime-info");
  const std::string time = formatTime(now);
  Node* bookmark = bookmarkFor(*root, path);
  if (!bookmark) {
    // Only a new entry gets an added time; an existing one keeps its own and has just the other
    // two refreshed.
    bookmark = &root->append(element("bookmark", {{"href", fileURI(path)}, {"added", time}}), "\n  ");
  }
  bookmark->setAttribute("modified", time);
  bookmark->setAttribute("visited", time);
  noteApplication(*bookmark, time);

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  serializeInto(out, *root);
  out += '\n';
  return out;
}

std::string RecentDocuments::fileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, because a negative char would be out of range for isalnum and for the hex index. The
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += char(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::optional<std::string> RecentDocuments::pathOfFileURI(std::string_view uri) {
  for (std::string_view prefix : {"file:///", "file://localhost/"}) {
    if (uri.substr(0, prefix.size()) != prefix) continue;
    // Steps back by one to keep the slash that ends the prefix, as the path must begin with it.
    std::string_view encoded = uri.substr(prefix.size() - 1);
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
      char c = encoded[i];
      if (c == '%') {
        // Both digits must lie inside the text: in "/a%2" the escape starts at 2 and 2 + 2 reaches
        // the size 4, so there is no path.
        if (i + 2 >= encoded.size()) return std::nullopt;
        auto digit = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        const int high = digit(encoded[i + 1]), low = digit(encoded[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        c = char(high * 16 + low);
        // Skips the two digits. A decoded "?" or "#" stays part of the path, since the branch
        // below sees only unescaped ones.
        i += 2;
      } else if (c == '?' || c == '#') {
        // An unescaped "?" or "#" begins a query or fragment, so the path ends here.
        break;
      }
      // Checked after decoding, so it catches "%00" as well as a raw NUL.
      if (c == '\0') return std::nullopt;
      path += c;
    }
    return path;
  }
  return std::nullopt;
}

std::optional<std::string> RecentDocuments::readList() const {
  if (filePath_.empty()) return std::nullopt;
  const RegularFileOpening opening = RegularFileOpening::open(filePath_);
  if (!opening.opened()) {
    // Absent is not unreadable: the empty text lets noteArchive create the first list, while no
    // text makes it stop.
    if (opening.error == ENOENT) return std::string();
    report(reporter_, "recent documents unreadable, ignored: " + filePath_ + ": " +
                          (opening.notRegular ? std::string("not a regular file") : errnoText(opening.error)));
    return std::nullopt;
  }
  const int fd = opening.fd;
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // Tested before appending, so the text never grows past the limit, even if the file grows
    // while it is read.
    if (n < 0 || text.size() + size_t(n) > kMaxBytes) {
      // Taken before close, which may change errno.
      const int error = n < 0 ? errno : EFBIG;
      ::close(fd);
      report(reporter_, "recent documents unreadable, ignored: " + filePath_ + ": " + errnoText(error));
      return std::nullopt;
    }
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  return text;
}

std::vector<RecentDocument> RecentDocuments::archives() const {
  const auto text = readList();
  if (!text) return {};
  Parsed parsed = parse(*text);
  if (!parsed.damage.empty()) report(reporter_, "recent documents damaged, ignored: " + filePath_ + ": " + parsed.damage);
  return std::move(parsed.archives);
}

bool RecentDocuments::noteArchive(const std::string& path) const {
  // fileURI would encode a NUL as "%00", which pathOfFileURI refuses, so the entry could never be
  // found again.
  if (!isArchivePath(path) || path.find('\0') != std::string::npos) {
    report(reporter_, "recent documents: not an archive path, not noted: " + path);
    return false;
  }
  const auto text = readList();
  if (!text) return false;
  const auto noted = withArchiveNoted(*text, path, clock_());
  if (!noted) {
    // withArchiveNoted gives no reason, so the text is parsed once more to learn it for the
    // report.
    std::string damage;
    parseTree(*text, damage);
    report(reporter_, "recent documents damaged, left as they are: " + filePath_ + ": " + damage);
    return false;
  }

  makeFoldersAbove(filePath_);
  // Lies beside the list, so that the rename stays within one folder and replaces the old list in
  // one step.
  std::string temporary = filePath_ + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    report(reporter_, "recent documents not written: " + filePath_ + ": " + errnoText(errno));
    return false;
  }
  size_t done = 0;
  int error = 0;
  // write may take only part of the text, so done moves on by what was accepted. An interrupted
  // call is repeated from the same place.
  while (done < noted->size() && !error) {
    const ssize_t n = ::write(fd, noted->data() + done, noted->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else done += size_t(n);
  }
  // Flushed before the rename, so that after a crash the list's name does not lead to data that
  // never reached the disk.
  if (!error && ::fsync(fd) != 0) error = errno;
  // Closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temporary.c_str(), filePath_.c_str()) != 0) error = errno;
  // A failure at any step leaves the old list in place, and just the temporary file is removed.
  if (error) {
    ::unlink(temporary.c_str());
    report(reporter_, "recent documents not written: " + filePath_ + ": " + errnoText(error));
    return false;
  }
  return true;
}

}  // namespace kavrell
