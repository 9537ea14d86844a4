/*
 * Builds an archive from a pseudo-random series of folder trees and remembers the state behind
 * each layer, so that tests can check what was captured. The constructor makes a state in memory,
 * from nothing for the first layer and by changing the previous state for later ones, writes the
 * differences to disk with writeState and then runs a capture. States map relative paths to items,
 * with "" standing for the top folder, and rely on sorted paths to erase subtrees and to create
 * parents first. One generator is passed through all the steps, so adding, dropping or reordering
 * a draw changes everything generated after it.
 */
#include "desktop/browser/model/testing/RandomHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {

namespace {

const char* const kSyllables[] = {"ka", "Vel", "rin", "DO", "ma", "zu", "t\u00e9", "\u00df", "\u65e5\u672c", "\u00f8",
                                  "Ra", "nu", "ix", "Q"};
const char* const kExtensions[] = {"", "", ".txt", ".jpg", ".c", ".Doc"};

// Gives 0 to count - 1. count must be at least 1, so callers check lists that may be empty first.
int pick(std::mt19937& random, int count) { return int(std::uniform_int_distribution<int>(0, count - 1)(random)); }

std::string randomName(std::mt19937& random, const RandomHistoryShape& shape) {
  std::string name;
  // With invisibleNames off the draw is skipped altogether, so the flag also changes the names
  // that follow for the same seed.
  if (shape.invisibleNames && pick(random, 10) == 0) name = ".";
  const int syllables = 1 + pick(random, 3);
  for (int i = 0; i < syllables; ++i) name += kSyllables[pick(random, int(std::size(kSyllables)))];
  if (pick(random, 3) == 0) name += " ";
  if (pick(random, 2) == 0) name += std::to_string(pick(random, 120));
  name += kExtensions[pick(random, int(std::size(kExtensions)))];
  // A name that ends in a space cannot be told apart in a listing.
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// Gives 1 to 200 lowercase letters, never an empty text, so appending it to a file always changes
// the file's size.
std::string randomContent(std::mt19937& random) {
  std::string content(size_t(1 + pick(random, 200)), '\0');
  for (char& c : content) c = char('a' + pick(random, 26));
  return content;
}

int depthOf(const std::string& path) { return path.empty() ? 0 : int(std::count(path.begin(), path.end(), '/')) + 1; }

std::string join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// Lists the folders that may still get a child. With maxDepth 3, "a/b" has depth 2 and qualifies,
// while "a/b/c" does not. The top is put in unconditionally, so the result is never empty and can
// go straight to pick.
std::vector<std::string> foldersOf(const RandomHistory::State& state, int maxDepth) {
  std::vector<std::string> folders = {""};
  for (const auto& [path, item] : state) {
    if (item.folder && depthOf(path) < maxDepth) folders.push_back(path);
  }
  return folders;
}

std::vector<std::string> pathsOf(const RandomHistory::State& state, int kind) {  // 0 files, 1 folders, 2 any
  std::vector<std::string> paths;
  for (const auto& [path, item] : state) {
    if (kind == 2 || item.folder == (kind == 1)) paths.push_back(path);
  }
  return paths;
}

// The slash in the prefix keeps siblings apart: erasing "a" takes "a/b" but leaves "a b" and "ab".
// path must not refer to a key inside state, because it is read again after that key is erased.
void eraseTree(RandomHistory::State& state, const std::string& path) {
  state.erase(path);
  const std::string prefix = path + "/";
  for (auto it = state.lower_bound(prefix); it != state.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = state.erase(it);
  }
}

// A free name in `folder`.
std::string freePath(const RandomHistory::State& state, const std::string& folder, std::mt19937& random,
                     const RandomHistoryShape& shape) {
  // Draws again until the name is unused in the state, so adding an item does not overwrite an
  // existing one.
  for (;;) {
    const std::string path = join(folder, randomName(random, shape));
    if (!state.count(path) && RandomHistory::leafName(path) != ".kavrell_exclude_patterns.txt") return path;
  }
}

void addFile(RandomHistory::State& state, const std::string& folder, std::mt19937& random, const RandomHistoryShape& shape) {
  state[freePath(state, folder, random, shape)] = {false, randomContent(random), 0};
}

// The new folder gets up to three files of its own, unless it already lies at the greatest depth.
void addFolder(RandomHistory::State& state, const std::string& folder, std::mt19937& random,
               const RandomHistoryShape& shape) {
  const std::string path = freePath(state, folder, random, shape);
  state[path] = {true, "", 0};
  if (depthOf(path) < shape.maxDepth) {
    for (int files = pick(random, 4); files > 0; --files) addFile(state, path, random, shape);
  }
}

void write(const std::string& path, const std::string& content, int layer) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a failed write shows in the test below. It also has to come
  // before the time is set, since a later flush would change that time again.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // Each layer's writes carry a time of their own, so a capture never takes an edited
  // file for the one it saw before.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::minutes(layer);
  std::filesystem::last_write_time(path, when);
}

void runOrThrow(ProgramRun& run, const std::vector<std::string>& arguments) {
  const ProgramResult result = run.run(arguments);
  if (!result.exitedWith(0)) throw std::runtime_error("kavrell " + arguments.front() + " failed: " + result.describe());
}

}  // namespace

std::string RandomHistory::leafName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// May overshoot shape.items by up to three: with 20 asked for and 19 present, a folder with three
// files brings the state to 23.
RandomHistory::State RandomHistory::initialState(std::mt19937& random, const RandomHistoryShape& shape) {
  State state;
  while (int(state.size()) < shape.items) {
    const std::vector<std::string> folders = foldersOf(state, shape.maxDepth);
    const std::string& folder = folders[size_t(pick(random, int(folders.size())))];
    if (pick(random, 3) == 0) {
      addFolder(state, folder, random, shape);
    } else {
      addFile(state, folder, random, shape);
    }
  }
  return state;
}

RandomHistory::State RandomHistory::changedState(const State& previous, std::mt19937& random,
                                                 const RandomHistoryShape& shape) {
  State state = previous;
  for (int change = 0; change < shape.changesPerLayer; ++change) {
    // The lists are made anew for each change, because the one before may have erased or converted
    // paths in them. A draw that finds no file or folder to work on still counts as a change, so a
    // layer can differ by less than changesPerLayer.
    const std::vector<std::string> folders = foldersOf(state, shape.maxDepth);
    const std::vector<std::string> files = pathsOf(state, 0);
    const std::vector<std::string> subfolders = pathsOf(state, 1);
    switch (pick(random, 6)) {
      case 0: addFile(state, folders[size_t(pick(random, int(folders.size())))], random, shape); break;
      case 1: addFolder(state, folders[size_t(pick(random, int(folders.size())))], random, shape); break;
      case 2:
        if (!files.empty()) {
          Item& item = state[files[size_t(pick(random, int(files.size())))]];
          item.content += randomContent(random);
          ++item.version;
        }
        break;
      case 3: {
        const std::vector<std::string> any = pathsOf(state, 2);
        if (!any.empty()) eraseTree(state, any[size_t(pick(random, int(any.size())))]);
        break;
      }
      case 4:
        if (!subfolders.empty()) {
          const std::string path = subfolders[size_t(pick(random, int(subfolders.size())))];
          // The version is read before eraseTree drops the entry, so the file that takes the
          // folder's place continues its count.
          const int version = state[path].version + 1;
          eraseTree(state, path);
          state[path] = {false, randomContent(random), version};
        }
        break;
      default:
        if (!files.empty()) {
          const std::string path = files[size_t(pick(random, int(files.size())))];
          Item& item = state[path];
          // A file turns into a folder at the same path. The right side is built from the old
          // version before the assignment, so 2 becomes 3.
          item = {true, "", item.version + 1};
          if (depthOf(path) < shape.maxDepth) addFile(state, path, random, shape);
        }
        break;
    }
  }
  return state;
}

void RandomHistory::writeState(const std::string& root, const State& from, const State& to, int layer) {
  for (const auto& [path, item] : from) {
    auto now = to.find(path);
    // Paths that changed kind must go before the second loop, as a folder cannot be created over a
    // file nor a file written over a folder. Children of a folder already removed are no error,
    // since remove_all accepts a missing path.
    if (now == to.end() || now->second.folder != item.folder) std::filesystem::remove_all(root + "/" + path);
  }
  // Parents sort before their children ("a" < "a b" < "a/b"), so folders exist in time.
  for (const auto& [path, item] : to) {
    auto before = from.find(path);
    const bool same = before != from.end() && before->second == item;
    // Unchanged items are not rewritten, so they keep the modification time of the layer that last
    // wrote them.
    if (same) continue;
    if (item.folder) {
      std::filesystem::create_directories(root + "/" + path);
    } else {
      write(root + "/" + path, item.content, layer);
    }
  }
}

RandomHistory::RandomHistory(ProgramRun& run, const RandomHistoryShape& shape) : archive_(run.at("random.varnia")) {
  std::filesystem::create_directories(run.at("random"));
  // canonical needs an existing path, so the folder is created first.
  tree_ = std::filesystem::canonical(run.at("random")).string();
  std::mt19937 random(shape.seed);
  runOrThrow(run, {"create", archive_});
  State previous;
  for (int layer = 0; layer < shape.layers; ++layer) {
    State state = layer == 0 ? initialState(random, shape) : changedState(previous, random, shape);
    writeState(tree_, previous, state, layer);
    runOrThrow(run, {"capture", archive_, tree_});
    states_.push_back(state);
    previous = std::move(state);
  }
}

// Layers count from 0 here, in the order of the captures. A path that is absent from the layer,
// such as one just deleted, gives false, and everything present in layer 0 counts as changed.
bool RandomHistory::changedIn(const std::string& path, size_t layer) const {
  if (layer >= states_.size()) return false;
  auto now = states_[layer].find(path);
  if (now == states_[layer].end()) return false;
  if (layer == 0) return true;
  auto before = states_[layer - 1].find(path);
  return before == states_[layer - 1].end() || before->second.version != now->second.version ||
         before->second.folder != now->second.folder;
}

void writeFlatFolder(const std::string& path, size_t count) {
  std::filesystem::create_directories(path);
  for (size_t n = 1; n <= count; ++n) {
    const std::string name = path + "/file " + std::to_string(n) + ".txt";
    const std::string content = std::to_string(n);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write is treated as a failure too. The descriptor is a plain int that nothing closes
    // on its own, so it is closed before the throw.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot write " + name);
    }
    ::close(fd);
  }
}

}  // namespace kavrell::testing
