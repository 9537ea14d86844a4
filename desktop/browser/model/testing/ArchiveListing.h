// ArchiveListing: what `kavrell list` prints of one layer range, read back into a tree
// that tests compare the browser model against. Every listed folder is kept under the
// composite path the program prints above it (the composite's top under ""), with its
// items as the program shows them: kind word, name, size in bytes when shown, and the
// deleted and excluded marks.
//
// The listing is asked for with the columns type, size and name and byte sizes, so each
// row is "<kind> <size> [*|-] <name…>" with the name starting under the heading "Name".
// Names that end in spaces or hold a line break cannot be told apart in that text; the
// fixtures never make them. Test support; plain values, no threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavrell::testing {

class ProgramRun;

struct ListedItem {
  std::string kind;  // "owner", "volume", "placeholder", "directory" or "file"
  std::string name;
  std::optional<int64_t> size;  // none when the listing leaves it blank
  bool deleted = false;
  bool excluded = false;

  bool operator==(const ListedItem&) const = default;
  auto operator<=>(const ListedItem&) const = default;
  // "file edit.txt 11 *", for failure messages.
  std::string describe() const;
};

class ArchiveListing {
 public:
  // The items of each listed folder, sorted (so two listings compare as sets).
  using Folders = std::map<std::string, std::vector<ListedItem>>;

  // Reads the program's output; throws std::runtime_error naming the line it cannot read.
  static ArchiveListing parse(const std::string& text);

  // Runs `kavrell list` on the whole tree of layers first..last (numbered from 1 as the
  // program numbers them) and reads its output; throws when the program fails.
  static ArchiveListing ofArchive(ProgramRun& run, const std::string& archive, int64_t first, int64_t last,
                                  bool deleted, bool excluded);

  const Folders& folders() const { return folders_; }
  Folders& folders() { return folders_; }
  // Adds a folder's items (sorted on the way in).
  void addFolder(const std::string& path, std::vector<ListedItem> items);
  // The listing as seen from the top, leaving out the items `drop` picks and everything
  // below them (folders no kept item leads to are left out too).
  ArchiveListing without(bool (*drop)(const ListedItem&)) const;
  // The path the program prints above a listed folder `name` of the folder at `parent`
  // whose kind is `parentKind` ("" for the top).
  static std::string childPath(const std::string& parent, const std::string& parentKind, const std::string& name);

  bool operator==(const ArchiveListing&) const = default;
  // The folders and items that differ between two listings, one a line; empty when equal.
  static std::string difference(const ArchiveListing& expected, const ArchiveListing& actual);

 private:
  Folders folders_;
};

}  // namespace kavrell::testing
