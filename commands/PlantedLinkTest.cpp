// A symbolic link put where a file of the archive belongs, pointing at a file outside it,
// is never followed by a writing verb: the outside file never changes, and the verb
// either fails naming the file as not a regular file or (repair) puts a regular file in
// the link's place, after which the archive verifies. A hard link to an outside file is treated alike. A pipe or a device in a file's place is refused the same way and
// never holds a verb up. The archive carries correction codes, so their files are planted too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
#include "commands/VerifyCommand.h"
#include "commands/testing/EraseFixture.h"

namespace kavrell {
namespace {

// Level 4: 16 data blocks and 2 code blocks per stripe.
constexpr uint64_t kCodedLevel = 4;

// What is put where an archive file belongs.
enum class Planted { Link, HardLink, Pipe, Device };

const char* nameOf(Planted kind) {
  switch (kind) {
    case Planted::Link: return "a link";
    case Planted::HardLink: return "a hard link";
    case Planted::Pipe: return "a pipe";
    case Planted::Device: return "a device";
  }
  return "";
}

// Whether repair in place cannot put the file back: the data file holds what the archive
// keeps, and the repair reads the layer index (and, unless it writes the codes again from
// the data, the page checksums and the code files).
bool unreplaceable(const std::string& name, bool regenerating) {
  return name == "repository.data" || name == "layer.index" || (!regenerating && name.rfind("repository_", 0) == 0);
}

std::shared_ptr<RepositoryCommand> repair(int32_t correctionMode) {
  auto command = RepairCommand::make();
  command->setCorrectionMode(correctionMode);
  return command;
}

// Every file it can write again; it names the others and leaves capture's outline to
// capture.
bool repairReplaces(const std::string& name, bool regenerating) {
  return !unreplaceable(name, regenerating) && name != CaptureCommand::kOutlineFileName;
}

struct LinkVerb {
  std::string name;
  // Makes the command; given the captured source folder.
  std::function<std::shared_ptr<RepositoryCommand>(const std::string&)> make;
  // Answers whether the verb replaces the file of that name when it is not a regular file.
  std::function<bool(const std::string&)> replaces = [](const std::string&) { return false; };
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

  // Puts the kind of item at the archive's file name; false when the system refuses
  // to make it (a device needs privileges).
  bool plant(Planted kind, const std::string& name) {
    const std::string planted = archive() + "/" + name;
    std::filesystem::remove(planted);
    switch (kind) {
      case Planted::Link:
        std::filesystem::create_symlink(place_.at("outside-" + name), planted);
        return true;
      case Planted::HardLink:
        std::filesystem::create_hard_link(place_.at("outside-" + name), planted);
        return true;
      case Planted::Pipe:
        return ::mkfifo(planted.c_str(), 0666) == 0;
      case Planted::Device:
        // The null device: nothing is harmed should a verb write into it.
        return ::mknod(planted.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    }
    return false;
  }

  // The verb run with the named file replaced by the kind of item: an outside file a
  // link points at keeps its bytes, the verb never waits on a pipe, and it failed naming
  // the file or replaced the item with a regular file.
  void expectNeverFollowed(const LinkVerb& verb, Planted kind, const std::string& name) {
    SCOPED_TRACE(verb.name + " with " + name + " " + nameOf(kind));
    ASSERT_NO_FATAL_FAILURE(restoreStart());
    const std::string outside = place_.at("outside-" + name);
    // A hard link's outside file holds the archive's own bytes: read as the archive's,
    // it is the one a verb would write into.
    const std::string decoy = kind == Planted::HardLink ? testing::readFile(archive() + "/" + name)
                                                        : "outside file, not the archive's " + name;
    testing::writeFile(outside, decoy);
    if (!plant(kind, name)) {
      // Only a privileged run can make a device; the pipe stands for it elsewhere.
      ASSERT_EQ(kind, Planted::Device) << "cannot make " << nameOf(kind) << ": " << std::strerror(errno);
      return;
    }

    // A verb held up by a pipe ends the test program rather than the suite's patience.
    ::alarm(kWatchdogSeconds);
    const auto failure = run(verb.make(source()));
    ::alarm(0);
    EXPECT_EQ(testing::readFile(outside), decoy) << "written through the link";
    const std::string planted = archive() + "/" + name;
    const bool replaced = verb.replaces(name);
    if (failure) {
      const std::string text = failure->what();
      EXPECT_NE(text.find("not a regular file"), std::string::npos) << text;
      EXPECT_NE(text.find(name), std::string::npos) << text;
      EXPECT_FALSE(replaced) << "failed instead of replacing: " << text;
    } else if (replaced) {
      EXPECT_TRUE(isRegularFile(planted)) << "not replaced by a regular file";
      const auto problem = run(VerifyCommand::make());
      EXPECT_FALSE(problem) << "replaced, but the archive does not verify: " << problem->what();
    }
  }

  static bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
  }

  static constexpr unsigned kWatchdogSeconds = 300;
};

TEST_P(PlantedLinkTest, OutsideFileNeverChanges) {
  const LinkVerb& verb = GetParam();
  const auto names = componentNames();
  ASSERT_FALSE(names.empty());
  for (Planted kind : {Planted::Link, Planted::HardLink})
    for (const auto& name : names) ASSERT_NO_FATAL_FAILURE(expectNeverFollowed(verb, kind, name));
}

TEST_P(PlantedLinkTest, PipeOrDeviceIsRefusedWithoutWaiting) {
  const LinkVerb& verb = GetParam();
  const auto names = componentNames();
  ASSERT_FALSE(names.empty());
  for (Planted kind : {Planted::Pipe, Planted::Device})
    for (const auto& name : names) ASSERT_NO_FATAL_FAILURE(expectNeverFollowed(verb, kind, name));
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
       [](const std::string& name) { return name == CaptureCommand::kOutlineFileName; }},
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
      // The tool's default: the codes and checksums are written again from the data.
      {"repair", [](const std::string&) { return repair(RepairCommand::kRegenerateCodes); },
       [](const std::string& name) { return repairReplaces(name, true); }},
      {"repair_correct", [](const std::string&) { return repair(RepairCommand::kCorrectWithCodes); },
       [](const std::string& name) { return repairReplaces(name, false); }},
  };
}

INSTANTIATE_TEST_SUITE_P(WritingVerbs, PlantedLinkTest, ::testing::ValuesIn(linkVerbs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavrell
