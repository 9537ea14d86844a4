/*
 * Turns the text that `kavrell list` prints into a map from composite path to sorted items, and
 * compares two such maps. ofArchive runs the program and hands its output to parse, which goes
 * through the lines block by block, gives each row to parseRow and stores the folder through
 * addFolder. The sorting done there lets equality and difference treat folders as sets. Text that
 * does not fit the layout ends in an exception, not in a partial listing.
 */
#include "desktop/browser/model/testing/ArchiveListing.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {

namespace {

bool isContainerKind(const std::string& kind) { return kind != "file"; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Accepts digits, one space and "items" with nothing after it: "4 items" gives 4, while "vm items"
// is refused and leaves count as it was.
bool isItemCount(const std::string& line, size_t& count) {
  const size_t space = line.find(' ');
  if (space == 0 || space == std::string::npos || line.substr(space) != " items") return false;
  for (size_t i = 0; i < space; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  count = std::stoul(line.substr(0, space));
  return true;
}

// A sign counts only with something after it, so "-5" passes and a lone "-" does not.
bool isSize(const std::string& token) {
  const size_t start = token.size() > 1 && token[0] == '-' ? 1 : 0;
  return start < token.size() &&
         std::all_of(token.begin() + long(start), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string trimmedRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// One row under a heading whose name column starts at `nameColumn`.
ListedItem parseRow(const std::string& row, size_t nameColumn) {
  if (row.size() <= nameColumn) throw std::runtime_error("listing row without a name: '" + row + "'");
  ListedItem item;
  item.name = trimmedRight(row.substr(nameColumn));
  // Only the text before the name column is split at blanks, so the "2" in a name like "a 2 .txt"
  // is not read as a size.
  std::istringstream prefix(row.substr(0, nameColumn));
  std::string token;
  if (!(prefix >> item.kind)) throw std::runtime_error("listing row without a kind: '" + row + "'");
  while (prefix >> token) {
    if (token == "*") {
      item.deleted = true;
    } else if (token == "-") {
      item.excluded = true;
    } else if (isSize(token)) {
      item.size = std::stoll(token);
    } else {
      throw std::runtime_error("listing row with an unknown value '" + token + "': '" + row + "'");
    }
  }
  return item;
}

}  // namespace

std::string ListedItem::describe() const {
  std::string text = kind + " '" + name + "'";
  text += size ? " " + std::to_string(*size) : std::string(" (no size)");
  if (deleted) text += " deleted";
  if (excluded) text += " excluded";
  return text;
}

void ArchiveListing::addFolder(const std::string& path, std::vector<ListedItem> items) {
  // The order is by kind, name, size and then the marks, as the fields are declared.
  // std::set_difference and the comparison of whole listings rely on it, so code that edits items
  // through folders() has to keep it.
  std::sort(items.begin(), items.end());
  folders_[path] = std::move(items);
}

ArchiveListing ArchiveListing::parse(const std::string& text) {
  ArchiveListing listing;
  const std::vector<std::string> lines = linesOf(text);
  size_t at = 0;
  while (at < lines.size()) {
    if (lines[at].empty()) {
      ++at;
      continue;
    }
    std::string path;
    size_t count = 0;
    // The top folder has no path line: its block begins with the count, and path stays empty.
    if (!isItemCount(lines[at], count)) {
      path = lines[at++];
      if (at >= lines.size() || !isItemCount(lines[at], count)) {
        throw std::runtime_error("listing folder without an item count: '" + path + "'");
      }
    }
    ++at;
    std::vector<ListedItem> items;
    // An empty folder has neither heading nor rows, so nothing more is consumed for it.
    if (count != 0) {
      if (at >= lines.size()) throw std::runtime_error("listing folder without a heading: '" + path + "'");
      // Rows are cut at the byte where the heading's last "Name" begins. In "Type  Size     Name"
      // that is 15, which is also where "inner.txt" starts in "file     2  *  inner.txt".
      const size_t nameColumn = lines[at].rfind("Name");
      if (nameColumn == std::string::npos) throw std::runtime_error("listing heading without names: '" + lines[at] + "'");
      ++at;
      for (size_t n = 0; n < count; ++n, ++at) {
        if (at >= lines.size()) throw std::runtime_error("listing folder '" + path + "' ends early");
        items.push_back(parseRow(lines[at], nameColumn));
      }
    }
    // addFolder would silently replace the earlier items, so a repeat has to be caught first.
    if (listing.folders_.count(path)) throw std::runtime_error("listing folder '" + path + "' appears twice");
    listing.addFolder(path, std::move(items));
  }
  return listing;
}

ArchiveListing ArchiveListing::ofArchive(ProgramRun& run, const std::string& archive, int64_t first, int64_t last,
                                         bool deleted, bool excluded) {
  std::vector<std::string> arguments = {"list",        archive, "-r", std::to_string(first) + "-" + std::to_string(last),
                                        "-D",          "100000", "-F", "type,size,name",
                                        "-S",          "sizeb"};
  if (deleted) arguments.push_back("--deleted");
  if (excluded) arguments.push_back("--excluded");
  const ProgramResult result = run.run(arguments);
  if (!result.exitedWith(0)) throw std::runtime_error("kavrell list failed: " + result.describe());
  return parse(result.out);
}

std::string ArchiveListing::childPath(const std::string& parent, const std::string& parentKind, const std::string& name) {
  if (parentKind.empty()) return name;
  return parent + (parentKind == "owner" ? ":" : "/") + name;
}

ArchiveListing ArchiveListing::without(bool (*drop)(const ListedItem&)) const {
  ArchiveListing kept;
  std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& path,
                                                                          const std::string& kind) {
    auto folder = folders_.find(path);
    // A container the listing has no folder for ends the descent, and a path already kept is not
    // visited again.
    if (folder == folders_.end() || kept.folders_.count(path)) return;
    std::vector<ListedItem> items;
    for (const ListedItem& item : folder->second) {
      if (!drop(item)) items.push_back(item);
    }
    kept.addFolder(path, items);
    for (const ListedItem& item : items) {
      if (isContainerKind(item.kind)) visit(childPath(path, kind, item.name), item.kind);
    }
  };
  visit("", "");
  return kept;
}

std::string ArchiveListing::difference(const ArchiveListing& expected, const ArchiveListing& actual) {
  std::ostringstream out;
  std::set<std::string> paths;
  for (const auto& [path, items] : expected.folders_) paths.insert(path);
  for (const auto& [path, items] : actual.folders_) paths.insert(path);
  for (const std::string& path : paths) {
    auto want = expected.folders_.find(path);
    auto got = actual.folders_.find(path);
    if (want == expected.folders_.end()) {
      out << "unexpected folder '" << path << "'\n";
      continue;
    }
    if (got == actual.folders_.end()) {
      out << "missing folder '" << path << "'\n";
      continue;
    }
    std::vector<ListedItem> missing, extra;
    // Items match only when all their fields agree, so a file whose size is 2 in one and 3 in the
    // other is reported twice, as lacking and as unexpected.
    std::set_difference(want->second.begin(), want->second.end(), got->second.begin(), got->second.end(),
                        std::back_inserter(missing));
    std::set_difference(got->second.begin(), got->second.end(), want->second.begin(), want->second.end(),
                        std::back_inserter(extra));
    for (const auto& item : missing) out << "'" << path << "' lacks " << item.describe() << "\n";
    for (const auto& item : extra) out << "'" << path << "' has unexpected " << item.describe() << "\n";
  }
  return out.str();
}

}  // namespace kavrell::testing
