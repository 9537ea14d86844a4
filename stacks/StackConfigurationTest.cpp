// Stack configuration files (names, secure reading, upstream links, replacing saves)
// and the stack state's objects.
#include "stacks/StackConfiguration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/KeyedArchiver.h"
#include "platform/testing/TestSupport.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

constexpr const char* kA = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
constexpr const char* kB = "11111111-2222-3333-4444-555555555555";
constexpr const char* kC = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// An object that claims the configuration's class name but holds any texts, as a
// damaged or hostile file would.
class ForgedConfiguration : public PlistObject {
 public:
  ForgedConfiguration(PlistValue uuid, PlistValue upstream) : uuid_(std::move(uuid)), upstream_(std::move(upstream)) {}
  std::string className() const override { return StackConfiguration::kArchivedClassName; }
  std::string description() const override { return "forged"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    if (!uuid_.isNone()) coder.encodeObject(uuid_, StackConfiguration::kUUIDKey);
    if (!upstream_.isNone()) coder.encodeObject(upstream_, StackConfiguration::kUpstreamStackIDKey);
  }

 private:
  PlistValue uuid_, upstream_;
};

// Written as a new file: ext4 syncs a file truncated and rewritten in place on close,
// which would make the damage loops slow.
void rewriteFile(const std::string& path, const std::string& content) {
  std::filesystem::remove(path);
  testing::writeFile(path, content);
}

void writeBytes(const std::string& path, const PlistData& data) {
  rewriteFile(path, std::string(data.begin(), data.end()));
}

class StackConfigurationTest : public ::testing::Test {
 protected:
  std::string fileFor(const std::string& id) const { return folder_.at(StackConfiguration::filenameForIdentifier(id)); }

  StackConfiguration::Ref saved(const std::string& id, std::optional<std::string> upstream = std::nullopt) {
    auto config = StackConfiguration::make(id);
    config->setUpstreamStackID(upstream);
    config->setFileInRepository(WBPath::pathWithPath(fileFor(id)));
    config->save();
    return config;
  }

  void writeForged(const std::string& fileName, PlistValue uuid, PlistValue upstream = {}) {
    PlistObjectRef forged = std::make_shared<ForgedConfiguration>(std::move(uuid), std::move(upstream));
    writeBytes(folder_.at(fileName), dataForRootObject(PlistValue(forged), true));
  }

  TemporaryFolder folder_;
};

TEST(StackConfigurationNamesTest, FileNamesAndIdentifiers) {
  EXPECT_EQ(StackConfiguration::filenameForIdentifier(kA), "0a1b2c3d-4e5f-6789-abcd-ef0123456789.klstackconfig");
  EXPECT_EQ(StackConfiguration::stateFilenameForIdentifier(kA), "0a1b2c3d-4e5f-6789-abcd-ef0123456789-state.index");
  struct Case {
    std::string name;
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {std::string(kA) + ".klstackconfig", kA},
      {std::string(kC) + ".klstackconfig", kC},
      {std::string(kA) + ".KLSTACKCONFIG", std::nullopt},
      {std::string(kA) + ".klstackconfig.new", std::nullopt},
      {std::string(kA) + "-state.index", std::nullopt},
      {"x" + std::string(kA) + ".klstackconfig", std::nullopt},
      {"../" + std::string(kA).substr(3) + ".klstackconfig", std::nullopt},
      {"0A1B2C3D-4E5F-6789-ABCD-EF012345678G.klstackconfig", std::nullopt},
      {"0A1B2C3D4E5F-6789-ABCD-EF0123456789-.klstackconfig", std::nullopt},
      {"0A1B2C3D-4E5F-6789-ABCD-EF012345678.klstackconfig", std::nullopt},
      {".klstackconfig", std::nullopt},
      {"0a1b2c3d-4e5f-6789-abcd-ef01234567\xff\xfe.klstackconfig", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StackConfiguration::identifierFromFilename(c.name), c.identifier);
  }
  EXPECT_THROW(StackConfiguration::make("../../etc"), KLException);
  EXPECT_THROW(StackConfiguration::make(kA)->setUpstreamStackID(std::string("a/b")), KLException);
}

TEST_F(StackConfigurationTest, SavedConfigurationReadsBackByPathAndURL) {
  saved(kA, std::string(kB));
  for (const std::string& location : {fileFor(kA), WBPath::pathWithPath(fileFor(kA))->url()}) {
    SCOPED_TRACE(location);
    auto config = StackConfiguration::readFromURL(location, 0);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->UUID(), kA);
    EXPECT_EQ(config->upstreamStackID(), std::optional<std::string>(kB));
    EXPECT_EQ(config->upstreamConfig(), nullptr);  // cutoff 0 follows no link
    ASSERT_TRUE(config->fileInRepository());
    EXPECT_EQ(config->fileInRepository()->path(), fileFor(kA));
  }
  // Saving again replaces the file whole and leaves no companion behind.
  auto config = StackConfiguration::readFromURL(fileFor(kA), 0);
  config->setUpstreamStackID(std::nullopt);
  config->save();
  EXPECT_EQ(StackConfiguration::readFromURL(fileFor(kA), 0)->upstreamStackID(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(fileFor(kA) + ".new"));
}

TEST_F(StackConfigurationTest, RefusedFilesReadAsNothing) {
  const std::string nameA = StackConfiguration::filenameForIdentifier(kA);
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string name;
  };
  const Case cases[] = {
      {"missing", [] {}, nameA},
      {"not a property list", [&] { rewriteFile(folder_.at(nameA), "not an archive"); }, nameA},
      {"empty", [&] { rewriteFile(folder_.at(nameA), ""); }, nameA},
      {"root of another class",
       [&] { writeBytes(folder_.at(nameA), dataForRootObject(PlistValue(std::string(kA)), true)); }, nameA},
      {"UUID of another stack", [&] { writeForged(nameA, std::string(kB)); }, nameA},
      {"no UUID", [&] { writeForged(nameA, {}); }, nameA},
      {"UUID not a text", [&] { writeForged(nameA, int64_t(7)); }, nameA},
      {"UUID not a UUID", [&] { writeForged("x.klstackconfig", std::string("x")); }, "x.klstackconfig"},
      {"upstream not a UUID", [&] { writeForged(nameA, std::string(kA), std::string("../../secret")); }, nameA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(folder_.at(c.name));
    c.write();
    EXPECT_EQ(StackConfiguration::readFromURL(folder_.at(c.name), 0), nullptr);
  }
  // The identifier may differ from the name in case only.
  writeForged(nameA, std::string(kA));
  EXPECT_TRUE(StackConfiguration::readFromURL(folder_.at(nameA), 0));
}

TEST_F(StackConfigurationTest, DamagedCopiesNeverReadAsAnotherConfiguration) {
  saved(kA, std::string(kB));
  const std::string good = testing::readFile(fileFor(kA));
  auto attempt = [&](const std::string& damaged) {
    rewriteFile(fileFor(kA), damaged);
    auto config = StackConfiguration::readFromURL(fileFor(kA), 0);
    if (config) {
      EXPECT_EQ(StackConfiguration::canonicalIdentifier(config->UUID()), StackConfiguration::canonicalIdentifier(kA));
    }
  };
  for (size_t length = 0; length < good.size(); ++length) attempt(good.substr(0, length));
  for (size_t at = 0; at < good.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80}) {
      std::string damaged = good;
      damaged[at] = char(damaged[at] ^ mask);
      attempt(damaged);
    }
  }
}

TEST_F(StackConfigurationTest, UpstreamCutoffLinksThatManyLevels) {
  saved(kA);
  saved(kB, std::string(kA));
  saved(kC, std::string(kB));
  auto two = StackConfiguration::readFromURL(fileFor(kC), 2);
  ASSERT_TRUE(two && two->upstreamConfig() && two->upstreamConfig()->upstreamConfig());
  EXPECT_EQ(two->upstreamConfig()->UUID(), kB);
  EXPECT_EQ(two->upstreamConfig()->upstreamConfig()->UUID(), kA);
  auto one = StackConfiguration::readFromURL(fileFor(kC), 1);
  ASSERT_TRUE(one && one->upstreamConfig());
  EXPECT_EQ(one->upstreamConfig()->upstreamConfig(), nullptr);

  // Files naming each other in a circle: the cutoff ends the reading.
  saved(kA, std::string(kC));
  auto circle = StackConfiguration::readFromURL(fileFor(kA), 10);
  int depth = 0;
  for (auto link = circle; link; link = link->upstreamConfig()) ++depth;
  EXPECT_EQ(depth, 11);
}

TEST(StackConfigurationLinkTest, LinksNeverCloseACycle) {
  auto a = StackConfiguration::make(kA), b = StackConfiguration::make(kB), c = StackConfiguration::make(kC);
  EXPECT_FALSE(a->linkUpstream(a));
  EXPECT_TRUE(b->linkUpstream(a));
  EXPECT_TRUE(c->linkUpstream(b));
  EXPECT_FALSE(a->linkUpstream(c));
  EXPECT_EQ(a->upstreamConfig(), nullptr);
  b->setUpstreamStackID(std::string(StackConfiguration::canonicalIdentifier(kA)));
  EXPECT_TRUE(b->isDownstreamOf(*a));
  EXPECT_FALSE(a->isDownstreamOf(*b));
}

TEST_F(StackConfigurationTest, FailedSaveKeepsTheOldFile) {
  saved(kA, std::string(kB));
  const std::string before = testing::readFile(fileFor(kA));
  auto config = StackConfiguration::readFromURL(fileFor(kA), 0);
  config->setUpstreamStackID(std::string(kC));
  {
    FaultyFileCalls faults;
    ScopedFileCalls installed(faults);
    faults.failWritesFrom(1, ENOSPC);
    KLException e = testing::raised([&] { config->save(); });
    EXPECT_EQ(e.name(), KLException::IO);
  }
  EXPECT_EQ(testing::readFile(fileFor(kA)), before);
  EXPECT_FALSE(std::filesystem::exists(fileFor(kA) + ".new"));
  EXPECT_THROW(StackConfiguration::make(kB)->save(), KLException);  // no file to save to
}

TEST(StackStateTest, ObjectsOfOtherClassesAndOversizedEntriesAreRefused) {
  class Stranger : public ReadableContent {};
  StackState::Objects objects{std::make_shared<StackStateEntry>(PlistData{1}), std::make_shared<Stranger>()};
  KLException e = testing::raised([&] { StackState::stateFromObjects(objects); });
  EXPECT_EQ(e.name(), KLException::Data);
  EXPECT_TRUE(e.hasFlag(".DataBad"));

  StackState state({PlistData{}, PlistData(StackState::kMaxEntryBytes + 1)});
  EXPECT_EQ(testing::raised([&] { state.asObjects(); }).name(), KLException::Bug);
  state.setEntries({PlistData{1, 2}, PlistData{}});
  auto back = StackState::stateFromObjects({objects[0], objects[0]});
  EXPECT_EQ(back->entries(), (std::vector<PlistData>{PlistData{1}, PlistData{1}}));
  EXPECT_EQ(state.asObjects().size(), 2u);
}

}  // namespace
}  // namespace kavrell
