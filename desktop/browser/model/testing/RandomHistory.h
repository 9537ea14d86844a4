// RandomHistory: a seeded random tree and a history of changes to it, captured by the
// built `kavrell` once per layer, for tests that compare the browser model with a
// brute-force answer (search hits, layer membership, whole-tree walks).
//
// The tree starts with `items` files and folders at most `maxDepth` deep; before each
// later capture `changesPerLayer` random changes are made: a file or a folder (with a
// few files) added, a file edited (it always grows, so the capture sees the change), an
// item deleted, a folder turned into a file or a file into a folder. Names mix cases,
// digits (for numeric order), spaces inside, accented and CJK letters, and some begin
// with "." (invisible on Linux). The same seed gives the same names, contents and
// history. `states()` keeps what each capture saw, so tests can tell in which layers an
// item existed or was changed without asking the archive.
//
// The pure part (making and changing states, writing a state over the previous one) is
// static, for tests that need a tree without an archive. Test support; one thread.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kavrell::testing {

class ProgramRun;

struct RandomHistoryShape {
  uint32_t seed = 1;
  int layers = 4;
  int items = 80;
  int changesPerLayer = 15;
  int maxDepth = 4;
  bool invisibleNames = true;  // whether some names begin with "."
};

class RandomHistory {
 public:
  struct Item {
    bool folder = false;
    std::string content;  // a file's bytes
    int version = 0;      // raised by every change of the item itself (an edit, a kind change)
    bool operator==(const Item&) const = default;
  };
  // Relative path ("a/b", "/" between names) to item; the captured folder itself is not in it.
  using State = std::map<std::string, Item>;

  // Builds the tree in `run`'s folder and captures it `shape.layers` times into a new
  // archive there; throws std::runtime_error when the program fails.
  RandomHistory(ProgramRun& run, const RandomHistoryShape& shape);

  const std::string& archive() const { return archive_; }
  // The captured folder's real path.
  const std::string& tree() const { return tree_; }
  // states()[k]: the tree as capture k + 1 saw it (layer k of the archive).
  const std::vector<State>& states() const { return states_; }
  // Whether layer k holds a new version of the item at `path` (it exists in layer k and
  // did not exist, or existed as another version, in layer k - 1).
  bool changedIn(const std::string& path, size_t layer) const;

  // The pure generator.
  static State initialState(std::mt19937& random, const RandomHistoryShape& shape);
  static State changedState(const State& state, std::mt19937& random, const RandomHistoryShape& shape);
  // Makes the folder at `root` hold `to`, given that it holds `from` now.
  static void writeState(const std::string& root, const State& from, const State& to, int layer);
  // The last name of a relative path.
  static std::string leafName(const std::string& path);

 private:
  std::string archive_;
  std::string tree_;
  std::vector<State> states_;
};

// Writes `count` small files named "file 1.txt", "file 2.txt", … into a new folder at
// `path` (contents differ, so captures store each one). For load and close tests and the
// benchmark.
void writeFlatFolder(const std::string& path, size_t count);

}  // namespace kavrell::testing
