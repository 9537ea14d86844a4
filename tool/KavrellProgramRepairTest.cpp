// The built `kavrell` program's repair verb: a damaged archive is repaired in place and
// then verifies; --recover copies what can be read into a new archive, made by the tool;
// the combinations the verb refuses end with their texts before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "tool/testing/CapturedArchiveProgramTest.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

const char* const kRepairSyntax = "* Syntax: repair <archive> [ --recover <archive> ]\n";

class KavrellProgramRepairTest : public CapturedArchiveProgramTest {
 protected:
  void flipMiddleByte() const {
    const uint64_t middle = std::filesystem::file_size(dataFile()) / 2;
    std::fstream file(dataFile(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(middle));
    char byte = 0;
    file.read(&byte, 1);
    byte = char(byte ^ 0x20);
    file.seekp(std::streamoff(middle));
    file.write(&byte, 1);
  }

};

TEST_F(KavrellProgramRepairTest, DamagedArchiveIsRepairedInPlaceOrRecovered) {
  makeCapturedArchive();
  flipMiddleByte();
  ASSERT_FALSE(run_.run({"verify", archive()}).exitedWith(0));

  const std::string recovered = run_.at("recovered.varnia");
  // What could not be kept is named on the terminal, and the status says so.
  const ProgramResult recovery = run_.run({"repair", archive(), "--recover", recovered});
  EXPECT_TRUE(recovery.exitedWith(4)) << recovery.describe();
  EXPECT_NE(recovery.err.find("/sub/b.bin: lost data\n"), std::string::npos) << recovery.describe();
  const ProgramResult recoveredVerify = run_.run({"verify", recovered});
  EXPECT_TRUE(recoveredVerify.exitedWith(0)) << recoveredVerify.describe();

  const ProgramResult repaired = run_.run({"repair", archive(), "-o", "incompletefiles"});
  EXPECT_TRUE(repaired.exitedWith(4)) << repaired.describe();
  EXPECT_NE(repaired.err.find("/sub/b.bin: kept without the data it lost, marked damaged\n"), std::string::npos)
      << repaired.describe();
  const ProgramResult verified = run_.run({"verify", archive()});
  EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
}

TEST_F(KavrellProgramRepairTest, RefusedCombinationsEndBeforeAnythingIsWritten) {
  makeCapturedArchive();
  const std::string other = run_.at("other.varnia");
  const std::string existing = run_.at("existing.varnia");
  std::filesystem::create_directories(existing);
  struct Case {
    std::vector<std::string> arguments;
    std::string argument;
    std::string description;
  };
  const std::vector<Case> cases = {
      {{"--recover", other, "--recover", run_.at("third.varnia")}, "--recover " + run_.at("third.varnia"),
       "only one recovery archive permitted"},
      {{"--recover", existing}, existing, "recovery archive must not exist"},
      {{"--perilous"}, "--perilous", "Unrecognized option"},
      {{"--ratio", "1:8"}, "--ratio/--settings", "archive creation options can only be used with --recover"},
      {{"--recover", other, "-o", "deflate"}, "--options", "'deflate' conflicts with other options"},
      {{"-o", "correct,regenerate"}, "--options", "'correct' conflicts with 'regenerate'"},
      {{"--strip"}, "--strip", "strip option requires --recover <path>"},
      {{"--recover", archive() + "/inner.varnia"}, archive() + "/inner.varnia",
       "cannot recover an archive onto or into itself"},
  };
  const std::string before = readFile(dataFile());
  for (const auto& refused : cases) {
    std::vector<std::string> arguments = {"repair", archive()};
    arguments.insert(arguments.end(), refused.arguments.begin(), refused.arguments.end());
    SCOPED_TRACE(refused.description);
    const ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_EQ(result.err,
              "* Invalid argument '" + refused.argument + "': " + refused.description + "\n" + kRepairSyntax);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(archive() + "/inner.varnia"));
  }
  EXPECT_TRUE(readFile(dataFile()) == before);
}

// An archive of each kind (plain, with correction codes, encrypted) with two layers: the
// second changes a file and adds two. The tree as each capture saw it is kept to judge
// what a recall brings back.
class RepairedArchiveProgramTest : public ::testing::Test {
 protected:
  using Tree = std::map<std::string, std::string>;  // path below the tree -> bytes
  struct Kind {
    std::string name;
    std::vector<std::string> create;  // options of create
    std::vector<std::string> access;  // options every later verb needs
    std::string input;                // typed on standard input
  };
  static std::vector<Kind> kinds() {
    return {{"plain", {}, {}, ""},
            {"coded", {"--ratio", "1:8"}, {}, ""},
            {"encrypted", {"-p", "sekrit"}, {"-p", "sekrit"}, ""}};
  }

  static std::string noise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = char(random());
    return bytes;
  }
  std::string tree() const { return run_.at("tree"); }
  void writeTree(const Tree& files) const {
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(tree() + "/" + path).parent_path());
      writeFile(tree() + "/" + path, bytes);
    }
  }
  ProgramResult run(std::vector<std::string> arguments, const Kind& kind) {
    arguments.insert(arguments.end(), kind.access.begin(), kind.access.end());
    return run_.run(arguments, kind.input);
  }
  void expectRun(const std::vector<std::string>& arguments, const Kind& kind) {
    const ProgramResult result = run(arguments, kind);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  }

  // Two captures into `archive`; answers the tree as each saw it.
  std::pair<Tree, Tree> makeTwoLayers(const std::string& archive, const Kind& kind) {
    std::filesystem::remove_all(tree());
    Tree first;
    for (int i = 0; i < 4; ++i) first["old/f" + std::to_string(i)] = noise(40000, uint32_t(i));
    first["keep.txt"] = "kept as it was";
    writeTree(first);
    std::vector<std::string> create = {"create", archive};
    create.insert(create.end(), kind.create.begin(), kind.create.end());
    const ProgramResult created = run_.run(create);
    EXPECT_TRUE(created.exitedWith(0)) << created.describe();
    expectRun({"capture", archive, tree()}, kind);
    Tree second = first;
    second["old/f1"] = noise(30000, 77);
    second["new/g0"] = noise(40000, 80);
    second["new/g1"] = noise(40000, 81);
    writeTree(second);
    expectRun({"capture", archive, tree()}, kind);
    return {first, second};
  }

  // The items a repair named on standard error ("  <item>: <reason>").
  static std::vector<std::string> namedItems(const ProgramResult& repair) {
    std::vector<std::string> named;
    std::istringstream lines(repair.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  ", 0) == 0 && line.find(": ") != std::string::npos) named.push_back(line.substr(2));
    }
    return named;
  }
  // Whether the file at `path` (below the tree), or a folder holding it, is named.
  static bool isNamed(const std::vector<std::string>& named, const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    for (const auto& line : named) {
      if (line.rfind(name + ": ", 0) == 0) return true;  // a file known by its name only
      for (std::filesystem::path at = "tree/" + path; !at.empty(); at = at.parent_path()) {
        const std::string item = "/" + at.string();
        if (line.find(item + ": ") != std::string::npos || line.find(item + " (layer") != std::string::npos) return true;
      }
    }
    return false;
  }

  ProgramRun run_;
};

// The data file cut short by 0 bytes up to nearly all of it: the repair leaves an archive
// that verifies, ends with status 0 when it kept everything and 4 ("repaired with
// losses") when not, and every file of the newest capture either comes back exact or is
// named, itself or a folder holding it; an older version never comes back unnamed.
TEST_F(RepairedArchiveProgramTest, CutDataFileIsRepairedAndEveryLossIsNamed) {
  for (const Kind& kind : kinds()) {
    const std::string original = run_.at(kind.name + ".varnia");
    const auto [older, second] = makeTwoLayers(original, kind);
    const uint64_t size = std::filesystem::file_size(original + "/repository.data");
    for (const uint64_t cut : {uint64_t(0), uint64_t(100), uint64_t(7000), uint64_t(40000), uint64_t(90000),
                               size / 2, size - 9000}) {
      SCOPED_TRACE(kind.name + ", cut " + std::to_string(cut));
      const std::string archive = run_.at("cut.varnia");
      std::filesystem::remove_all(archive);
      std::filesystem::copy(original, archive);
      std::filesystem::resize_file(archive + "/repository.data", size - cut);

      const ProgramResult repair = run({"repair", archive}, kind);
      ASSERT_TRUE(repair.exitedWith(0) || repair.exitedWith(4)) << repair.describe();
      const std::vector<std::string> named = namedItems(repair);
      EXPECT_EQ(repair.exitedWith(4), !named.empty()) << repair.describe();
      if (cut == 0) {
        EXPECT_TRUE(repair.exitedWith(0)) << repair.describe();
      }
      const ProgramResult verify = run({"verify", archive}, kind);
      EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();

      const std::string out = run_.at("out");
      std::filesystem::remove_all(out);
      std::filesystem::create_directories(out);
      const ProgramResult recall = run({"recall", archive, out, ProgramRun::itemSpecifier(tree())}, kind);
      // A layer the repair had to make anew is said to be possibly incomplete, once.
      const bool rebuilt = run({"list", archive, "layers"}, kind).out.find("incomplete") != std::string::npos;
      const std::string notice = "rebuilt by a repair";
      const size_t said = recall.err.find(notice);
      EXPECT_EQ(said != std::string::npos, rebuilt) << recall.describe();
      if (rebuilt) {
        EXPECT_EQ(recall.err.find(notice, said + 1), std::string::npos) << recall.describe();
      }
      for (const auto& [path, bytes] : second) {
        const std::string recalled = out + "/tree/" + path;
        const bool exact = std::filesystem::exists(recalled) && readFile(recalled) == bytes;
        if (!exact) {
          EXPECT_TRUE(isNamed(named, path)) << path << " lost unnamed\n" << repair.describe() << recall.describe();
        }
      }
    }
  }
}

// A coded archive whose data file is cut short anywhere (on a page boundary, mid-page,
// inside the last stripe, by megabytes, inside the first stripe that holds the header,
// right after the header or inside it) is repaired in place with its codes, whether
// they are kept, used to correct, or made again: its last page is partial, not damaged.
// Verify then passes, and every file comes back exact or is named.
TEST_F(RepairedArchiveProgramTest, CodedDataFileCutAnywhereIsRepairedInPlace) {
  const Kind coded = kinds()[1];
  const std::string original = run_.at("coded.varnia");
  std::filesystem::remove_all(tree());
  Tree files;
  files["big/h0"] = noise(3500000, 90);
  for (int i = 0; i < 6; ++i) files["small/f" + std::to_string(i)] = noise(60000, uint32_t(91 + i));
  writeTree(files);
  const ProgramResult created = run_.run({"create", original, "--ratio", "1:8"});
  ASSERT_TRUE(created.exitedWith(0)) << created.describe();
  expectRun({"capture", original, tree()}, coded);
  const uint64_t size = std::filesystem::file_size(original + "/repository.data");
  constexpr uint64_t kPage = 8192, kStripe = 131072;  // level 4 (1:8)
  const uint64_t pageBoundary = size / kPage * kPage - kPage;
  struct Cut {
    const char* name;
    uint64_t length;
  };
  const std::vector<Cut> cuts = {{"page boundary", pageBoundary},
                                 {"mid-page", pageBoundary - 3000},
                                 {"inside the last stripe", (size - 200000) / kStripe * kStripe + 3 * kPage + 100},
                                 {"a few megabytes", size - 3000000},
                                 {"inside the first stripe", 9000},
                                 {"inside the first page", 8000},
                                 {"right after the header", 48},
                                 {"inside the header", 20}};
  for (const Cut& cut : cuts) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "correct"},
          std::vector<std::string>{"-o", "regenerate"}}) {
      SCOPED_TRACE(std::string(cut.name) + (options.empty() ? "" : ", -o " + options[1]));
      const std::string archive = run_.at("cut.varnia");
      std::filesystem::remove_all(archive);
      std::filesystem::copy(original, archive);
      std::filesystem::resize_file(archive + "/repository.data", cut.length);

      std::vector<std::string> arguments = {"repair", archive};
      arguments.insert(arguments.end(), options.begin(), options.end());
      const ProgramResult repair = run(arguments, coded);
      ASSERT_TRUE(repair.exitedWith(0) || repair.exitedWith(4)) << repair.describe();
      EXPECT_EQ(repair.err.find("-o deflate"), std::string::npos) << repair.describe();
      const std::vector<std::string> named = namedItems(repair);
      EXPECT_EQ(repair.exitedWith(4), !named.empty()) << repair.describe();
      const ProgramResult verify = run({"verify", archive}, coded);
      EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();

      const std::string out = run_.at("out");
      std::filesystem::remove_all(out);
      std::filesystem::create_directories(out);
      run({"recall", archive, out, ProgramRun::itemSpecifier(tree())}, coded);
      for (const auto& [path, bytes] : files) {
        const std::string recalled = out + "/tree/" + path;
        const bool exact = std::filesystem::exists(recalled) && readFile(recalled) == bytes;
        if (!exact) {
          EXPECT_TRUE(isNamed(named, path)) << path << " lost unnamed\n" << repair.describe();
        }
      }
    }
  }
}

// A coded archive whose data file is cut to nothing, header and all: the repair fails
// naming the file, never crashes.
TEST_F(RepairedArchiveProgramTest, CodedDataFileCutToNothingFailsNamingIt) {
  const Kind coded = kinds()[1];
  const std::string archive = run_.at("emptied.varnia");
  std::filesystem::remove_all(tree());
  writeTree({{"f", noise(40000, 5)}});
  ASSERT_TRUE(run_.run({"create", archive, "--ratio", "1:8"}).exitedWith(0));
  expectRun({"capture", archive, tree()}, coded);
  std::filesystem::resize_file(archive + "/repository.data", 0);
  const ProgramResult repair = run({"repair", archive}, coded);
  EXPECT_TRUE(repair.exitedWith(2)) << repair.describe();
  EXPECT_NE(repair.err.find(archive + "/repository.data"), std::string::npos) << repair.describe();
}

// A coded archive missing checksum or code files (the data file's checksum file, a code
// file, a code file's checksum file, every checksum file): verify ends with "problems
// encountered" (status 4) naming them and advising a repair; -o correct cannot correct
// and names the way that works; the default repair (and -o regenerate) writes them again
// from the data, says so in one line, and the archive then verifies and gives every file
// back.
TEST_F(RepairedArchiveProgramTest, CodedArchiveMissingCodeOrChecksumFilesIsRepairedFromItsData) {
  const Kind coded = kinds()[1];
  const std::string original = run_.at("whole.varnia");
  std::filesystem::remove_all(tree());
  Tree files;
  for (int i = 0; i < 4; ++i) files["f" + std::to_string(i)] = noise(40000, uint32_t(71 + i));
  writeTree(files);
  ASSERT_TRUE(run_.run({"create", original, "--ratio", "1:8"}).exitedWith(0));
  expectRun({"capture", original, tree()}, coded);
  std::vector<std::string> checksums, codes;
  for (const auto& entry : std::filesystem::directory_iterator(original)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("repository_", 0) != 0) continue;
    (name.ends_with(".checksum32") ? checksums : codes).push_back(name);
  }
  std::sort(checksums.begin(), checksums.end());
  std::sort(codes.begin(), codes.end());
  ASSERT_EQ(checksums.size(), 3u);  // the data file's (shortest name), then the code files'
  ASSERT_EQ(codes.size(), 2u);
  const std::vector<std::vector<std::string>> cases = {
      {checksums.front()}, {codes.back()}, {checksums[1]}, checksums};
  for (size_t round = 0; round < cases.size(); ++round) {
    const auto& missing = cases[round];
    SCOPED_TRACE(missing.front() + (missing.size() > 1 ? " and more" : ""));
    const std::string archive = run_.at("missing.varnia");
    std::filesystem::remove_all(archive);
    std::filesystem::copy(original, archive);
    for (const auto& name : missing) std::filesystem::remove(archive + "/" + name);

    const ProgramResult verify = run({"verify", archive}, coded);
    EXPECT_TRUE(verify.exitedWith(4)) << verify.describe();
    EXPECT_NE(verify.err.find("problems encountered"), std::string::npos) << verify.describe();
    EXPECT_NE(verify.err.find("repair the archive"), std::string::npos) << verify.describe();
    for (const auto& name : missing) EXPECT_NE(verify.err.find(archive + "/" + name), std::string::npos) << name;

    // Correcting with codes needs them whole: that mode used to crash here.
    const ProgramResult correct = run({"repair", archive, "-o", "correct"}, coded);
    EXPECT_TRUE(correct.exitedWith(2)) << correct.describe();
    EXPECT_NE(correct.err.find("-o regenerate"), std::string::npos) << correct.describe();
    EXPECT_NE(correct.err.find("--recover"), std::string::npos) << correct.describe();

    std::vector<std::string> repair = {"repair", archive};
    if (round % 2 == 1) repair.insert(repair.end(), {"-o", "regenerate"});
    const ProgramResult repaired = run(repair, coded);
    EXPECT_TRUE(repaired.exitedWith(0)) << repaired.describe();
    const std::string said = "written again from the data: ";
    const size_t at = repaired.err.find(said);
    ASSERT_NE(at, std::string::npos) << repaired.describe();
    const std::string line = repaired.err.substr(at, repaired.err.find('\n', at) - at);
    for (const auto& name : missing) {
      EXPECT_NE(line.find(archive + "/" + name), std::string::npos) << name << "\n" << repaired.describe();
      EXPECT_TRUE(std::filesystem::is_regular_file(archive + "/" + name)) << name;
    }
    const ProgramResult verified = run({"verify", archive}, coded);
    EXPECT_TRUE(verified.exitedWith(0)) << verified.describe();
    const std::string out = run_.at("out-missing-" + std::to_string(round));
    std::filesystem::create_directories(out);
    run({"recall", archive, out, ProgramRun::itemSpecifier(tree())}, coded);
    for (const auto& [path, bytes] : files) EXPECT_EQ(readFile(out + "/tree/" + path), bytes) << path;
  }
}

// A layer index that cannot be read, the data file sound: a recovery into a new archive
// rebuilds every layer from the records, with the archive's password or key file and its
// correction codes; the new archive verifies, takes a capture, and gives every file back.
TEST_F(RepairedArchiveProgramTest, RecoveryFromADamagedLayerIndexKeepsEveryLayer) {
  std::vector<Kind> cases = kinds();
  cases.push_back({"password from input", {"-p", "sekrit"}, {"-p", "-"}, "sekrit\n"});
  const std::string keyFile = run_.at("archive.key");
  cases.push_back({"key file", {"-k", keyFile}, {"-k", keyFile}, ""});
  for (const Kind& kind : cases) {
    SCOPED_TRACE(kind.name);
    const std::string archive = run_.at("damaged.varnia");
    const std::string recovered = run_.at("recovered.varnia");
    std::filesystem::remove_all(archive);
    std::filesystem::remove_all(recovered);
    std::filesystem::remove(keyFile);
    const auto [older, second] = makeTwoLayers(archive, kind);
    {
      std::fstream index(archive + "/layer.index", std::ios::in | std::ios::out | std::ios::binary);
      index.seekp(40);
      index.write("not a layer index at all", 24);
    }
    expectRun({"repair", archive, "--recover", recovered}, kind);
    expectRun({"verify", recovered}, kind);
    const ProgramResult layers = run({"list", recovered, "layers"}, kind);
    EXPECT_NE(layers.out.find("2 layers"), std::string::npos) << layers.describe();
    const std::string out = run_.at("out");
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    expectRun({"recall", recovered, out, ProgramRun::itemSpecifier(tree())}, kind);
    for (const auto& [path, bytes] : second) EXPECT_TRUE(readFile(out + "/tree/" + path) == bytes) << path;
    expectRun({"capture", recovered, tree()}, kind);
    expectRun({"verify", recovered}, kind);
  }
}

}  // namespace
}  // namespace kavrell
