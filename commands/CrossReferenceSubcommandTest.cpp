// The dump command's cross-reference mode over real archives: every record described
// with what it refers to, sessions referring to their folders, one set per layer, the
// default file name, and a damaged archive (what reads is written, then the failure).
#include "commands/CrossReferenceSubcommand.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/SessionPackage.h"
#include "commands/DumpCommand.h"
#include "commands/RepositoryXRef.h"
#include "commands/testing/CommandRoundTrip.h"
#include "repository/package/PackageIndexEnumerator.h"

namespace kavrell {
namespace {

using testing::SampleTree;

std::vector<uint32_t> membersOf(const std::shared_ptr<PackageNumberSet>& set) {
  // A record without references may have no set at all; turning that into an empty list lets
  // callers compare and count without a null check.
  return set ? set->allPackages() : std::vector<uint32_t>();
}

class CrossReferenceSubcommandTest : public testing::CommandRoundTripTest {
 protected:
  // Two layers of a few files, one of them over several data records.
  void makeTwoLayers() {
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    std::filesystem::create_directories(at("inner/deeper"));
    SampleTree::writeFile(at("large"), SampleTree::patternBytes(200000, 1));
    SampleTree::writeFile(at("inner/small"), SampleTree::patternBytes(300, 2));
    SampleTree::writeFile(at("inner/deeper/bottom"), SampleTree::patternBytes(12, 3));
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
    // Written between the two captures, so the second layer holds a file that the first does not;
    // the damage test later finds its record by this name.
    SampleTree::writeFile(at("added"), SampleTree::patternBytes(40000, 4));
    failure = capture();
    ASSERT_FALSE(failure) << failure->what();
  }

  std::optional<KLException> runXRef(const std::optional<std::string>& file) {
    auto command = DumpCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setSubcommand(DumpCommand::kXRefPackages);
    command->setOutputFile(place_.at("output.txt"));
    if (file) command->setXRefFile(*file);
    return runToEnd(command);
  }

  // Every record of the archive, read directly.
  std::map<uint32_t, std::shared_ptr<ContentPackage>> records(std::map<uint32_t, uint32_t>* classes = nullptr) {
    // Reads the archive without the cross-reference code, as the yardstick for the table. A
    // damaged record stays in the map as null, and its class is noted before the read, so both
    // maps hold the same numbers. As a side effect each call fills layerReferences_ anew, which
    // the comparison of the layer sets relies on.
    std::map<uint32_t, std::shared_ptr<ContentPackage>> all;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    PackageIndexEnumerator enumerator(package->packageIndex());
    while (enumerator.next()) {
      if (!enumerator.isAssigned()) continue;
      if (classes) (*classes)[enumerator.number()] = enumerator.packageClass();
      try {
        all[enumerator.number()] = package->packageStore()->packageSource()->package(enumerator.number());
      } catch (const KLException&) {
        all[enumerator.number()] = nullptr;  // damaged
      }
    }
    layerReferences_.clear();
    for (const auto& layer : package->layerSet()->layers()) layerReferences_.push_back(membersOf(layer->packageReferences()));
    package->close();
    return all;
  }

  std::vector<std::vector<uint32_t>> layerReferences_;
};

TEST_F(CrossReferenceSubcommandTest, DescribesEveryRecordWithItsReferencesAndEachLayersSet) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  const std::string file = place_.at("tables/archive.klxref");
  std::filesystem::create_directories(place_.at("tables"));
  auto failure = runXRef(file);
  ASSERT_FALSE(failure) << failure->what();
  // Loaded back from the saved file, so the checks below cover saving and reading as well as the
  // table's contents.
  auto table = RepositoryXRef::xrefFromFile(file);

  std::map<uint32_t, uint32_t> classes;
  const auto all = records(&classes);
  std::map<uint32_t, std::set<uint32_t>> foldersBySession;
  std::map<uint32_t, uint32_t> sessionRecords;
  size_t files = 0;
  for (const auto& [number, record] : all) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(record);
    const std::string description = table->descriptionOfPackage(number).value_or("<none>");
    switch (record->type()) {
      case kPackageTypeData:
        EXPECT_EQ(description, "Data." + std::to_string(number));
        break;
      case kPackageTypeList:
        EXPECT_EQ(description, "List." + std::to_string(number));
        break;
      case kPackageTypeFile: {
        auto item = std::dynamic_pointer_cast<FilePackage>(record);
        EXPECT_EQ(description, "File." + std::to_string(number) + " \"" + item->name() + "\"");
        // A file refers to its data, and each data record is referred to by it.
        auto references = membersOf(table->referencesFromPackage(number));
        if (item->aggregateSize() > 0) {
          EXPECT_FALSE(references.empty());
        }
        for (uint32_t data : references) {
          auto referrers = membersOf(table->referencesToPackage(data));
          EXPECT_TRUE(std::count(referrers.begin(), referrers.end(), number)) << data;
        }
        ++files;
        break;
      }
      case kPackageTypeDirectory: {
        EXPECT_TRUE(std::regex_match(description, std::regex("Directory\\." + std::to_string(number) + " .*/"))) << description;
        // Collected here and compared after the loop: records come in order of number, and a
        // session's record may stand before or after its folders.
        foldersBySession[std::dynamic_pointer_cast<DirectoryPackage>(record)->sessionNumber()].insert(number);
        break;
      }
      case kPackageTypeSession: {
        const auto& id = std::dynamic_pointer_cast<SessionPackage>(record)->sessionID();
        // Two different numbers: record 9 holding session 2 gives "Session.9 2".
        EXPECT_EQ(description, "Session." + std::to_string(number) + " " + std::to_string(id.number()));
        sessionRecords[id.number()] = number;
        break;
      }
      default:
        break;
    }
  }
  // The four files that makeTwoLayers writes; the count keeps the file checks above from passing
  // without having met one.
  EXPECT_GE(files, 4u);
  ASSERT_EQ(sessionRecords.size(), 2u);
  for (const auto& [session, record] : sessionRecords) {
    auto references = membersOf(table->referencesFromPackage(record));
    // One direction only: each folder of the session must be among the references, while further
    // references are allowed.
    for (uint32_t folder : foldersBySession[session]) {
      EXPECT_TRUE(std::count(references.begin(), references.end(), folder)) << "session " << session << " folder " << folder;
    }
  }
  const auto layers = table->layerRefs();
  // The sizes have to agree before the loop indexes both lists; layerReferences_ was filled by the
  // call of records() above.
  ASSERT_EQ(layers.size(), layerReferences_.size());
  for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(membersOf(layers[i]), layerReferences_[i]) << i;

  // A data record of the large file leads to its file, its folders and a session.
  for (const auto& [number, packageClass] : classes) {
    // Only the data record with the lowest number is followed; the break ends the loop after it.
    if (packageClass != kPackageClassData) continue;
    const auto lines = table->linesFromPackage(number, {""});
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(" <- File."), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find(" <- Session."), std::string::npos) << lines.front();
    break;
  }
}

TEST_F(CrossReferenceSubcommandTest, WithoutAPathTheFileIsNamedAfterTheArchiveAndTheTime) {
  ::kavrell::testing::ScopedEnvironment zone("TZ", std::string("UTC"));
  ::tzset();
  std::tm when{};
  // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. With TZ set to UTC,
  // local time equals what timegm takes in, and the expected names can hold the fixed text "Mar-03
  // 14.05".
  when.tm_year = 2026 - 1900, when.tm_mon = 2, when.tm_mday = 3, when.tm_hour = 14, when.tm_min = 5;
  const std::time_t at = ::timegm(&when);
  struct Case {
    const char* archive;
    const char* expected;
  };
  // An extension is cut off, a name without one is kept whole, and the dot in the folder
  // "back.ups" is not taken for the start of an extension.
  const std::vector<Case> cases = {
      {"/Volumes/Backup/Work.varnia", "/Volumes/Backup/Work Mar-03 14.05.klxref"},
      {"/backups/Work", "/backups/Work Mar-03 14.05.klxref"},
      {"/back.ups/Work", "/back.ups/Work Mar-03 14.05.klxref"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrossReferenceSubcommand::defaultPath(c.archive, at), c.expected);

  // No capture follows, so the archive has no layer and the table ends up without a layer set.
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  auto failure = runXRef(std::nullopt);
  ASSERT_FALSE(failure) << failure->what();
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(place_.path())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".klxref") made.push_back(name);
  }
  ::tzset();
  ASSERT_EQ(made.size(), 1u);
  // The run takes the current time, so only the shape of the name can be checked.
  EXPECT_TRUE(std::regex_match(made[0], std::regex("archive [A-Z][a-z][a-z]-\\d\\d \\d\\d\\.\\d\\d\\.klxref"))) << made[0];
  auto table = RepositoryXRef::xrefFromFile(place_.at(made[0]));
  EXPECT_EQ(table->layerRefs().size(), 0u);
}

TEST_F(CrossReferenceSubcommandTest, ADamagedRecordIsLeftOutTheRestIsWrittenAndTheRunFails) {
  ASSERT_NO_FATAL_FAILURE(makeTwoLayers());
  std::map<uint32_t, uint32_t> classes;
  const auto before = records(&classes);
  uint32_t damaged = 0;
  for (const auto& [number, record] : before) {
    if (record && record->type() == kPackageTypeFile && std::dynamic_pointer_cast<FilePackage>(record)->name() == "added") {
      damaged = number;
    }
  }
  ASSERT_NE(damaged, 0u);
  uint64_t position = 0;
  {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    // The position is looked up while the package is open, and the package is closed before the
    // data file is changed underneath it.
    position = package->packageIndex()->positionOfPackage(damaged);
    package->close();
  }
  {
    // Opened for reading and writing together, which keeps the contents; std::ios::out alone would
    // empty the file.
    std::fstream data(archive() + "/" + PackageStore::kFileName, std::ios::in | std::ios::out | std::ios::binary);
    data.seekg(std::streamoff(position + 24));
    char byte = 0;
    data.read(&byte, 1);
    // A file stream needs a seek between a read and a write, and the read moved the position on by
    // one.
    data.seekp(std::streamoff(position + 24));
    // XOR with a non-zero value changes the byte whatever it was.
    byte = char(byte ^ 0x5A);
    data.write(&byte, 1);
  }

  const std::string file = place_.at("damaged.klxref");
  auto failure = runXRef(file);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->name() == KLException::Data || failure->name() == KLException::IO) << failure->what();
  ASSERT_TRUE(std::filesystem::exists(file));
  auto table = RepositoryXRef::xrefFromFile(file);
  EXPECT_FALSE(table->descriptionOfPackage(damaged));
  // Every record that still reads is in the table.
  const auto after = records();
  size_t described = 0;
  for (const auto& [number, record] : after) {
    // Records that no longer read are null here and are passed over, the damaged one by its number
    // in any case.
    if (!record || number == damaged) continue;
    EXPECT_TRUE(table->descriptionOfPackage(number)) << number;
    ++described;
  }
  // Keeps the loop from passing with next to nothing compared.
  EXPECT_GT(described, 5u);
  // The sets of both layers are in the file although a record failed to read.
  EXPECT_EQ(table->layerRefs().size(), 2u);
}

}  // namespace
}  // namespace kavrell
