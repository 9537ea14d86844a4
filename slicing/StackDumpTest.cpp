// The dump's stack section over an archive cascaded to a folder stack: the slice groups,
// the state the container holds with each part's folder and file, the records of the
// parts, and a container that cannot be reached.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <tuple>

#include "commands/DumpCommand.h"
#include "commands/DumpSliceGroups.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/CascadeCommand.h"
#include "slicing/SlicerDumpGroups.h"
#include "slicing/StackContainerMakers.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/testing/SliceTestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A folder container that counts the sessions begun and ended on it.
class SessionCountingContainer : public StackURLContainer {
 public:
  using StackURLContainer::StackURLContainer;
  void beginSession() override { ++begun; }
  void endSession() override { ++ended; }
  static inline std::atomic<int> begun{0};
  static inline std::atomic<int> ended{0};
};

// The slicer's groups, but for one whose facts cannot be gathered.
class FailingGroups : public DumpSliceGroups {
 public:
  FailingGroups(std::unique_ptr<DumpSliceGroups> groups, size_t failing)
      : groups_(std::move(groups)), failing_(failing) {}
  size_t count() const override { return groups_->count(); }
  DumpedSliceGroup facts(size_t group, bool withReferences) override {
    if (group == failing_) throw KLException(KLException::Data, "group unreadable");
    return groups_->facts(group, withReferences);
  }

 private:
  std::unique_ptr<DumpSliceGroups> groups_;
  size_t failing_;
};

class StackDumpTest : public testing::CommandRoundTripTest {
 protected:
  static void SetUpTestSuite() {
    testing::CommandRoundTripTest::SetUpTestSuite();
    installStackModelSupport();
  }

  std::string stackPath() const { return place_.at("Shelf.klstack"); }
  std::string output() const { return place_.at("dump.txt"); }

  // Two captures of a small folder, both cascaded into a new folder stack.
  void makeCascadedArchive() {
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    testing::writeFile(at("a.txt"), "first capture");
    testing::writeFile(at("b.txt"), std::string(5000, 'b'));
    ASSERT_EQ(capture(), std::nullopt);
    testing::writeFile(at("a.txt"), "second capture");
    ASSERT_EQ(capture(), std::nullopt);
    ASSERT_NO_FATAL_FAILURE(makeStack());
    auto cascade = CascadeCommand::make();
    cascade->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    cascade->setStack(std::string(kStack));
    auto failure = runToEnd(cascade);
    ASSERT_FALSE(failure) << failure->what();
  }

  void makeStack() {
    fs::create_directories(stackPath());
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setUUID(kStack);
    config->setName(std::string("Shelf"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(stackPath()));
    const std::string file = archive() + "/" + StackConfiguration::filenameForIdentifier(kStack);
    config->writeToPath(WBPath::pathWithPath(file), true);
    fs::remove(stackPath());
    container_ = StackConfiguration::readFromURL(file, 0)->makeContainer();
    ASSERT_TRUE(container_) << "the stack makes no container";
    container_->createContainer();
  }

  // An incomplete slice whose only part is both shared and metadata, as an interrupted
  // transfer leaves one (its part file was never written).
  void addIncompleteSlice(uint32_t session) {
    auto part = testing::partOf(3, {7, 8});
    part->setShared(true);
    part->setMeta(true);
    auto slice = testing::sliceOf(session, {part}, true);
    auto folder = std::static_pointer_cast<StackContainerFolder>(
        container_->promiseSliceFolderForSession(session)->promiseScribbleVersion());
    container_->createFolder(*folder);
    container_->writeSliceObjects(slice->asObjects(), folder);
  }

  // The dump's text, and the failure it ended with, if any.
  std::pair<std::string, std::optional<KLException>> dump(uint16_t stackFlags) {
    auto command = DumpCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setOutputFile(output());
    command->setDumpFlags(stackFlags, 6);
    command->setStack(std::string(kStack));
    auto failure = runToEnd(command);
    return {testing::readFile(output()), failure};
  }

  std::string dumpOK(uint16_t stackFlags) {
    auto [text, failure] = dump(stackFlags);
    EXPECT_FALSE(failure) << failure->what();
    return text;
  }

  // The lines from the one starting with `first` up to (not with) the next line that is
  // indented less than it or empty.
  static std::string block(const std::string& text, const std::string& first) {
    const size_t start = text.find("\n" + first);
    if (start == std::string::npos) return "";
    std::istringstream in(text.substr(start + 1));
    std::string line;
    std::string lines;
    std::getline(in, line);
    lines = line + "\n";
    while (std::getline(in, line) && !line.empty() && line[0] == ' ') lines += line + "\n";
    return lines;
  }

  static std::string masked(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})"), "<date>");
    // Sizes in bytes of parts that hold names of the machine or the test folder.
    text = std::regex_replace(text, std::regex(R"(\(\d+\)(?=,|\n))"), "(<n>)");
    return text;
  }

  StackContainer::Ref container_;
};

TEST_F(StackDumpTest, GroupsAreListedInTheSlicersOrderWithTheirVerdicts) {
  ASSERT_NO_FATAL_FAILURE(makeCascadedArchive());
  // A third layer the stack has not had yet.
  testing::writeFile(at("c.txt"), "third capture");
  ASSERT_EQ(capture(), std::nullopt);
  const std::string text = dumpOK(0x0012);
  const std::string groups = masked(block(text, "groups: "));
  // The two cascaded layers have their slices: their sides agree and hold the same
  // records, nothing is left to send either way. The third has no slice yet.
  std::string expected = "groups: 3\n";
  for (const auto& [layer, count, references] :
       {std::tuple{"1", "7", "1-7"}, std::tuple{"2", "5", "6, 8-11"}}) {
    expected += std::string("    Layer ") + layer + "            <date>            Layer " + layer + "\n" +
                "        =,agree,replace,symmetric,canTransferDownstream,canTransferUpstream\n"
                "             viable: Down, Up\n"
                "              allow: !down(\"layers are unchanged\"), !up(\"layers are unchanged\"), \n"
                "          recommend: !down(\"layers are unchanged\"), !up(\"layers are unchanged\"), \n"
                "        upRefs: identical to downRefs\n"
                "        downRefs: BigPackageSet(" + count + " pkgs, 1 clusters, avg " + count +
                ".0)/PackageRangeSet(empty) [0: " + references + "]\n";
  }
  expected +=
      "    Layer 3            <date>          No Layers\n"
      "        >,agree,canTransferDownstream\n"
      "             viable: Down, !up(\"no layer to transfer\"), \n"
      "              allow: Down, !up(\"no layer to transfer\"), \n"
      "          recommend: Down, !up(\"no layer to transfer\"), \n"
      "        upRefs: BigPackageSet(5 pkgs, 1 clusters, avg 5.0)/PackageRangeSet(empty) [0: 6, 12-15]\n";
  EXPECT_EQ(groups, expected) << text;
  // Without "pkgs" no references.
  EXPECT_EQ(dumpOK(0x0002).find("upRefs"), std::string::npos);
}

TEST_F(StackDumpTest, AGroupThatFailsEndsTheDumpAfterTheOthersArePrinted) {
  ASSERT_NO_FATAL_FAILURE(makeCascadedArchive());
  struct SlicerGroups {
    ~SlicerGroups() { setDumpSliceGroupsMaker(makeSlicerDumpGroups); }
  } restore;
  setDumpSliceGroupsMaker([](const std::shared_ptr<RepositoryPackage>& repository, const StackState& state) {
    return std::make_unique<FailingGroups>(makeSlicerDumpGroups(repository, state), 0);
  });
  for (int run = 0; run < 2; ++run) {  // the process lives on, and so does the next dump
    auto [text, failure] = dump(0x000A);
    ASSERT_TRUE(failure) << text;
    EXPECT_NE(std::string(failure->what()).find("group unreadable"), std::string::npos) << failure->what();
    EXPECT_NE(text.find("\ngroups: 2\n    Layer 2 "), std::string::npos) << text;
    EXPECT_EQ(text.find("Layer 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("container state:"), std::string::npos) << text;
  }
}

TEST_F(StackDumpTest, TheContainerStateNamesEachPartsFolderAndFile) {
  ASSERT_NO_FATAL_FAILURE(makeCascadedArchive());
  addIncompleteSlice(900);
  const std::string text = masked(dumpOK(0x000C));
  const std::string cached = block(text, "cached state:");
  const std::string held = block(text, "container state:");
  ASSERT_FALSE(held.empty()) << text;
  // The archive's own copy of the state knows nothing of the interrupted slice.
  EXPECT_NE(cached.find("\n    slices: 2\n"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("(slice_"), std::string::npos) << cached;
  EXPECT_NE(held.find("\n    slices: 2, incomplete: 1\n"), std::string::npos) << held;
  // Complete slices first, then the incomplete one, numbered on.
  const std::regex complete(
      R"(\n    ([12]): session=(\d+), gen=\d+, date=<date>, antecedent=[^,]*, size=[^,]*, written=)");
  EXPECT_EQ(std::distance(std::sregex_iterator(held.begin(), held.end(), complete), std::sregex_iterator()), 2) << held;
  EXPECT_NE(held.find("\n    3: incomplete=900, gen="), std::string::npos) << held;
  EXPECT_LT(held.find("\n    2: session="), held.find("\n    3: incomplete=900")) << held;
  // Every part of a complete slice lies in its slice folder; the interrupted slice's
  // part is both shared and metadata, and its file is missing.
  std::smatch session;
  ASSERT_TRUE(std::regex_search(held, session, complete));
  const std::string folder = StackContainer::sliceFolderNameForSession(uint32_t(std::stoul(session[2])));
  EXPECT_TRUE(std::regex_search(held, std::regex("\n        (meta|data) part 000 \\(" + folder +
                                                 "/000/00\\.data\\): [^\n]*\\(<n>\\)(, \\d+ \\w+ pkgs)+\n")))
      << held;
  EXPECT_NE(held.find("\n        *shared part 000 (slice_000900/000/00.data): 200 bytes (<n>), 2 File pkgs\n"),
            std::string::npos)
      << held;
  // No records without "content".
  EXPECT_FALSE(std::regex_search(held, std::regex(R"(\] \w+Package)"))) << held;
}

TEST_F(StackDumpTest, ContentPrintsThePartsRecordsOnlyFromTheContainer) {
  ASSERT_NO_FATAL_FAILURE(makeCascadedArchive());
  const std::string text = dumpOK(0x0029);
  const std::string held = text.substr(std::min(text.size(), text.find("\ncontainer state:")));
  // Each record follows its part's line at the left margin, without a position; the
  // detail lines are indented under it.
  EXPECT_TRUE(std::regex_search(held, std::regex(R"(\n        data part 002 \([^\n]*\n\[ *\d+\]: #\d+ \[[^\]\n]*\] )"
                                                 R"(DataPackage \d+ bytes \{0x[0-9a-f]{16}\}\n\[ *\d+\]: #\d+ )")))
      << held;
  EXPECT_FALSE(std::regex_search(held, std::regex(R"(\n +\[ *\d+\]: #)"))) << held;
  EXPECT_TRUE(std::regex_search(held, std::regex(R"(\n           captured )"))) << held;
  for (const char* name : {"\"a.txt\"", "\"b.txt\""}) EXPECT_NE(text.find(name), std::string::npos) << name;
  EXPECT_NE(text.find("SessionPackage"), std::string::npos) << text;
  EXPECT_NE(text.find("DataPackage"), std::string::npos) << text;
  // With the archive's copy of the state only, no records.
  const std::string local = dumpOK(0x0025);
  EXPECT_NE(local.find("cached state:"), std::string::npos) << local;
  EXPECT_FALSE(std::regex_search(local, std::regex(R"(\] \w+Package)"))) << local;
}

TEST_F(StackDumpTest, TheContainersSessionEndsWhateverEndsTheSection) {
  ASSERT_NO_FATAL_FAILURE(makeCascadedArchive());
  auto archiveID = RepositoryPathReference::referenceToPath(archive())->repositoryUUID();
  ASSERT_TRUE(archiveID);
  // The folder kind's maker is put back however the test ends.
  struct BuiltInMakers {
    ~BuiltInMakers() {
      for (const auto& [type, maker] : builtInContainerMakers()) {
        StackConfiguration::registerContainerMaker(type, maker);
      }
    }
  } restore;
  StackConfiguration::registerContainerMaker(1, [&](const StackConfiguration& configuration) {
    const std::string path = configuration.bookmark()->cPath();
    const auto slash = path.rfind('/');
    return std::make_shared<SessionCountingContainer>(
        StackURLContainer::Private{}, path.substr(0, slash),
        StackContainerIdentity{path.substr(slash + 1), configuration.UUID(), *archiveID});
  });
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool fails;
  };
  const Case cases[] = {
      {"a readable container", [] {}, false},
      {"a slice index cut short", [&] { fs::resize_file(stackPath() + "/slice_000002/slice.index", 10); }, false},
      {"no container information", [&] { fs::remove(stackPath() + "/stack.plist"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    SessionCountingContainer::begun = 0;
    SessionCountingContainer::ended = 0;
    auto [text, failure] = dump(0x002B);
    EXPECT_EQ(bool(failure), c.fails) << text;
    EXPECT_EQ(SessionCountingContainer::begun.load(), 1);
    EXPECT_EQ(SessionCountingContainer::ended.load(), 1);
  }
}

TEST_F(StackDumpTest, AnUnreachableContainerFailsAfterWhatWasPrinted) {
  ASSERT_NO_FATAL_FAILURE(makeCascadedArchive());
  fs::remove_all(stackPath());
  for (uint16_t flags : {0x000B, 0x0003}) {
    SCOPED_TRACE(flags);
    auto [text, failure] = dump(flags);
    EXPECT_TRUE(failure);
    EXPECT_NE(text.find("\nstack: type="), std::string::npos) << text;
    EXPECT_NE(text.find("\n    container: "), std::string::npos) << text;
    EXPECT_EQ(text.find("groups:"), std::string::npos) << text;
    EXPECT_EQ(text.find("container state:"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kavrell
