// A symbolic link put where a file of the archive belongs, pointing at a file outside it,
// is never followed by a writing verb: the outside file never changes, and the verb
// either fails naming the file as not a regular file or (repair) puts a regular file in
// the link's place. The archive carries correction codes, so their files are planted too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "commands/CompactCommand.h"
#include "commands/CorrectionCommand.h"
#include "commands/DeleteLayerCommand.h"
#include "commands/MergeCommand.h"
#include "commands/ReindexCommand.h"
#include "commands/RepairCommand.h"
#include "commands/testing/EraseFixture.h"

namespace kavrell {
namespace {

// Level 4: 16 data blocks and 2 code blocks per stripe.
constexpr uint64_t kCodedLevel = 4;

struct LinkVerb {
  std::string name;
  // Makes the command; given the captured source folder.
  std::function<std::shared_ptr<RepositoryCommand>(const std::string&)> make;
  // The files whose link the verb replaces when it succeeds.
  std::set<std::string> replaced;
};

std::shared_ptr<RepositoryCommand> correction(uint64_t level) {
  auto command = CorrectionCommand::make();
  command->setVersion(0);
  command->setConfigurationIndex(level);
  return command;
}

class PlantedLinkTest : public testing::EraseTest, public ::testing::WithParamInterface<LinkVerb> {
 protected:
  void SetUp() override {
    EraseTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    for (int state = 1; state <= 2; ++state) {
      write("folder/small-" + std::to_string(state), 700 + 31 * state, state);
      write("large", 150000 + 1000 * state, 50 + state);
      auto failure = capture();
      ASSERT_FALSE(failure) << failure->what();
    }
    ASSERT_FALSE(run(correction(kCodedLevel)));
    keepCopy(archive(), "start");
  }

  std::optional<KLException> run(const std::shared_ptr<RepositoryCommand>& command) {
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    return runToEnd(command);
  }

  // The archive's regular files, by name.
  std::vector<std::string> componentNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archive()))
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  void restoreStart() {
    std::filesystem::remove_all(archive());
    const std::string command = "cp -a '" + place_.at("start") + "' '" + archive() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  static bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }

  // The verb run with the named file replaced by a link to an outside file: the outside
  // file keeps its bytes, and the verb failed naming the file or replaced the link.
  void expectLinkNeverFollowed(const LinkVerb& verb, const std::string& name) {
    SCOPED_TRACE(verb.name + " with " + name + " a link");
    ASSERT_NO_FATAL_FAILURE(restoreStart());
    const std::string outside = place_.at("outside-" + name);
    const std::string decoy = "outside file, not the archive's " + name;
    testing::writeFile(outside, decoy);
    const std::string planted = archive() + "/" + name;
    std::filesystem::remove(planted);
    std::filesystem::create_symlink(outside, planted);

    const auto failure = run(verb.make(source()));
    EXPECT_EQ(testing::readFile(outside), decoy) << "written through the link";
    if (failure) {
      const std::string text = failure->what();
      EXPECT_NE(text.find("not a regular file"), std::string::npos) << text;
      EXPECT_NE(text.find(name), std::string::npos) << text;
      EXPECT_EQ(verb.replaced.count(name), 0u) << "failed instead of replacing the link";
    } else if (verb.replaced.count(name)) {
      EXPECT_FALSE(isLink(planted)) << "the link is still there";
    }
  }
};

TEST_P(PlantedLinkTest, OutsideFileNeverChanges) {
  const LinkVerb& verb = GetParam();
  const auto names = componentNames();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) ASSERT_NO_FATAL_FAILURE(expectLinkNeverFollowed(verb, name));
}

std::vector<LinkVerb> linkVerbs() {
  return {
      {"capture",
       [](const std::string& source) {
         auto command = CaptureCommand::make();
         command->addTargetPath(WBPath::pathWithPath(source));
         command->setDisableSnapshots(true);
         return std::static_pointer_cast<RepositoryCommand>(command);
       },
       {CaptureCommand::kOutlineFileName}},
      {"merge",
       [](const std::string&) {
         auto command = MergeCommand::make();
         command->setLayerPicker(NumberedLayerPicker::layerPickerWithLayerNumber(1, 2));
         return std::static_pointer_cast<RepositoryCommand>(command);
       }},
      {"delete",
       [](const std::string&) {
         auto command = DeleteLayerCommand::make();
         command->setLayerPicker(NumberedLayerPicker::layerPickerWithLayerNumber(2, 2));
         return std::static_pointer_cast<RepositoryCommand>(command);
       }},
      {"compact", [](const std::string&) { return std::static_pointer_cast<RepositoryCommand>(CompactCommand::make()); }},
      {"inflate", [](const std::string&) { return correction(2); }},
      {"deflate", [](const std::string&) { return correction(0); }},
      {"encrypt",
       [](const std::string&) {
         auto command = EncryptCommand::make();
         command->setSubcommand(EncryptCommand::kEncrypt);
         return std::static_pointer_cast<RepositoryCommand>(command);
       }},
      {"reindex", [](const std::string&) { return std::static_pointer_cast<RepositoryCommand>(ReindexCommand::make()); }},
      {"repair", [](const std::string&) { return std::static_pointer_cast<RepositoryCommand>(RepairCommand::make()); },
       // The indexes it rebuilds; it names what it cannot (the data file, its checksums and
       // codes, the layer index) and leaves capture's outline to capture.
       {"package.index", "fill.index", "hash.index", "hash_adjunct.index", "filename.index", "displayname.index",
        "sequence.index", "settings.plist"}},
  };
}

INSTANTIATE_TEST_SUITE_P(WritingVerbs, PlantedLinkTest, ::testing::ValuesIn(linkVerbs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavrell
