// A writing verb pointed at a folder that holds no archive fails without writing into it:
// nothing may be left behind in a folder that is not known to be an archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/DeleteItemCommand.h"
#include "commands/DeleteLayerCommand.h"
#include "commands/MergeCommand.h"
#include "commands/testing/EraseFixture.h"

namespace kavrell {
namespace {

class NotAnArchiveFolderTest : public testing::EraseTest {
 protected:
  // Pairs a verb's name, used to trace a failing case, with a function that builds a new command
  // for it. The function receives the fixture because verbs() is static and has no object to take
  // paths from.
  struct Verb {
    std::string name;
    std::function<std::shared_ptr<RepositoryCommand>(NotAnArchiveFolderTest&)> make;
  };

  static std::vector<Verb> verbs() {
    return {
        {"merge",
         [](NotAnArchiveFolderTest&) {
           auto command = MergeCommand::make();
           command->setLayerPicker(layers(1, 2));
           return std::static_pointer_cast<RepositoryCommand>(command);
         }},
        {"delete",
         [](NotAnArchiveFolderTest& test) {
           auto command = DeleteItemCommand::make();
           command->addNodeIdentifiedBy(itemAtPath(test.at("file")));
           return std::static_pointer_cast<RepositoryCommand>(command);
         }},
        {"uncapture",
         [](NotAnArchiveFolderTest&) {
           auto command = DeleteLayerCommand::make();
           command->setLayerPicker(layers(1, 1));
           return std::static_pointer_cast<RepositoryCommand>(command);
         }},
        {"recoverkey",
         [](NotAnArchiveFolderTest&) {
           auto command = EncryptCommand::make();
           command->setSubcommand(EncryptCommand::kRecoverKey);
           command->setPassphrase(std::string("some phrase"));
           return std::static_pointer_cast<RepositoryCommand>(command);
         }},
        {"capture",
         [](NotAnArchiveFolderTest& test) {
           return std::static_pointer_cast<RepositoryCommand>(test.captureCommand({test.source()}));
         }},
    };
  }

  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable. Only names at the top level are taken, not contents or anything deeper.
  static std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Each verb on the archive's folder as `fill` leaves it: it fails, and the folder's
  // listing is what it was.
  void expectEachVerbFailsWritingNothing(const std::function<void()>& fill) {
    // The path that the delete verb names really exists, so a missing file cannot be the reason
    // for its failure.
    testing::SampleTree::writeFile(at("file"), testing::SampleTree::patternBytes(100, 1));
    for (const auto& verb : verbs()) {
      SCOPED_TRACE(verb.name);
      // The folder is rebuilt for each verb, so nothing one verb leaves behind can hide or cause a
      // difference for the next.
      std::filesystem::remove_all(archive());
      std::filesystem::create_directory(archive());
      fill();
      // Taken after the fill, so the folder's own entries belong to the expected listing.
      const auto before = entriesOf(archive());
      auto command = verb.make(*this);
      command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
      const auto failure = runToEnd(command);
      // Ends the helper at the first verb that succeeds, because the next check reads the
      // failure's text.
      ASSERT_TRUE(failure) << "the verb succeeded on a folder without an archive";
      EXPECT_EQ(entriesOf(archive()), before) << "after: " << failure->what();
    }
  }
};

TEST_F(NotAnArchiveFolderTest, WritingVerbsFailAndLeaveTheEmptyFolderEmpty) {
  // Nothing is filled in, so the expected listing is empty and a single new entry fails the check.
  expectEachVerbFailsWritingNothing([] {});
}

TEST_F(NotAnArchiveFolderTest, WritingVerbsFailAndLeaveAFolderOfOtherFilesAsItWas) {
  // Here the expected listing is just "notes.txt": the verbs may neither remove it nor add
  // anything beside it.
  expectEachVerbFailsWritingNothing(
      [this] { testing::SampleTree::writeFile(archive() + "/notes.txt", testing::SampleTree::patternBytes(40, 2)); });
}

}  // namespace
}  // namespace kavrell
