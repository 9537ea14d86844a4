// Stack configuration files (names, secure reading, upstream links, replacing saves),
// every field and kind, the user's copy and its listing.
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/KeyedArchiver.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "stacks/StackUbiquitousConfiguration.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// The three identifiers differ in letter case on purpose: kA has upper-case letters, kB is digits
// alone and kC is lower case. File names carry the lower-case form, so a configuration for kA has
// a UUID that differs in case from its own file's name.
constexpr const char* kA = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
constexpr const char* kB = "11111111-2222-3333-4444-555555555555";
constexpr const char* kC = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// An object that claims the configuration's class name but holds any texts, as a
// damaged or hostile file would.
class ForgedConfiguration : public PlistObject {
 public:
  // The texts are taken as given, while StackConfiguration::make and the setters raise for an
  // identifier that is not a UUID. This is how the tests get such values into a file at all.
  ForgedConfiguration(PlistValue uuid, PlistValue upstream) : uuid_(std::move(uuid)), upstream_(std::move(upstream)) {}
  // Borrowing the real class name makes the reader take the file's root for a configuration, so a
  // refusal comes from the checks on the values and not from an unknown class.
  std::string className() const override { return StackConfiguration::kArchivedClassName; }
  std::string description() const override { return "forged"; }
  // An empty value leaves its key out entirely, which is how the "no UUID" case is made. The
  // upstream text goes under the older key, "upstreamStackID", so the checks on it run through the
  // fallback for older files.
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
  // Removing a file that does not exist just answers false here, so the first write of a file
  // needs no special case.
  std::filesystem::remove(path);
  testing::writeFile(path, content);
}

void writeBytes(const std::string& path, const PlistData& data) {
  rewriteFile(path, std::string(data.begin(), data.end()));
}

class StackConfigurationTest : public ::testing::Test {
 protected:
  // Uses the same naming rule as the code under test, because a file is read only when its name
  // and the UUID inside agree.
  std::string fileFor(const std::string& id) const { return folder_.at(StackConfiguration::filenameForIdentifier(id)); }

  // Makes and saves a configuration in the test's folder. The file must be set before save, which
  // raises without one. A new configuration starts at revision 0, so the one returned stands at
  // revision 1, and calling this again for the same identifier replaces the file with a fresh one.
  StackConfiguration::Ref saved(const std::string& id, std::optional<std::string> upstream = std::nullopt) {
    auto config = StackConfiguration::make(id);
    config->setUpstreamStackID(upstream);
    config->setFileInRepository(WBPath::pathWithPath(fileFor(id)));
    config->save();
    return config;
  }

  // The file name and the UUID are separate arguments so that a test can make them disagree, for
  // example kB's text in the file named after kA.
  void writeForged(const std::string& fileName, PlistValue uuid, PlistValue upstream = {}) {
    PlistObjectRef forged = std::make_shared<ForgedConfiguration>(std::move(uuid), std::move(upstream));
    writeBytes(folder_.at(fileName), dataForRootObject(PlistValue(forged), true));
  }

  TemporaryFolder folder_;
  // Saving also writes the user's copy: each test keeps its own user folder, so tests
  // running side by side never see each other's copies.
  TemporaryFolder userData_;
  // Must stay declared after userData_: members are made in order of declaration, so the folder
  // exists when its path is taken, and they go in reverse order, so this override ends before the
  // folder does.
  testing::ScopedEnvironment dataHome_{"XDG_DATA_HOME", userData_.path()};
};

TEST(StackConfigurationNamesTest, FileNamesAndIdentifiers) {
  EXPECT_EQ(StackConfiguration::filenameForIdentifier(kA), "0a1b2c3d-4e5f-6789-abcd-ef0123456789.klstackconfig");
  EXPECT_EQ(StackConfiguration::stateFilenameForIdentifier(kA), "0a1b2c3d-4e5f-6789-abcd-ef0123456789-state.index");
  struct Case {
    std::string name;
    std::optional<std::string> identifier;
  };
  // Most refused names break one rule while keeping the rest plausible. "../" plus kA without its
  // first three characters is still 36 long, the name without a first dash has four dashes but in
  // the wrong places, and the last one fills the final group with two bytes that are not ASCII.
  // The extension is compared with case, unlike the hex digits.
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
    // The identifier comes back in the case the file name had: the first row expects kA in
    // capitals, not its canonical form.
    EXPECT_EQ(StackConfiguration::identifierFromFilename(c.name), c.identifier);
  }
  // Identifiers become parts of file names, so a text with path separators has to be stopped where
  // it enters, both as a stack's own identifier and as its upstream.
  EXPECT_THROW(StackConfiguration::make("../../etc"), KLException);
  EXPECT_THROW(StackConfiguration::make(kA)->setUpstreamStackID(std::string("a/b")), KLException);
}

TEST_F(StackConfigurationTest, SavedConfigurationReadsBackByPathAndURL) {
  saved(kA, std::string(kB));
  for (const std::string& location : {fileFor(kA), WBPath::pathWithPath(fileFor(kA))->url()}) {
    SCOPED_TRACE(location);
    auto config = StackConfiguration::readFromURL(location, 0);
    ASSERT_TRUE(config);
    // The UUID is returned as it was stored, in capitals, although the file's name is in lower
    // case. Code that compares identifiers has to go through canonicalIdentifier.
    EXPECT_EQ(config->UUID(), kA);
    EXPECT_EQ(config->upstreamStackID(), std::optional<std::string>(kB));
    EXPECT_EQ(config->upstreamConfig(), nullptr);  // cutoff 0 follows no link
    ASSERT_TRUE(config->fileInRepository());
    // Reading records the file it came from, and that lets the save further down work without
    // setFileInRepository.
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
    // Held as a function and run inside the loop, because nearly all the rows write to the same
    // file name and would otherwise overwrite one another before being read.
    std::function<void()> write;
    std::string name;
  };
  // Each row is meant to fail for its own reason. In "UUID not a UUID" the file is named
  // "x.klstackconfig" and holds "x", so name and content agree and the form of the identifier is
  // what refuses it. In the last row the UUID is right and the upstream text alone is wrong.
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
    // Clears what the row before left behind, so that a row whose write does nothing finds no file
    // and the order of the rows does not matter.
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
  // A damaged file may still read, since the change can fall in a part that does not matter or in
  // another field. What must hold is that a configuration which does come back belongs to kA. Both
  // sides are put in canonical form because a UUID may differ from the file's name in case.
  auto attempt = [&](const std::string& damaged) {
    rewriteFile(fileFor(kA), damaged);
    auto config = StackConfiguration::readFromURL(fileFor(kA), 0);
    if (config) {
      EXPECT_EQ(StackConfiguration::canonicalIdentifier(config->UUID()), StackConfiguration::canonicalIdentifier(kA));
    }
  };
  // Tries each shorter length, from the empty file up to one byte less than the whole.
  for (size_t length = 0; length < good.size(); ++length) attempt(good.substr(0, length));
  for (size_t at = 0; at < good.size(); ++at) {
    // The low bit turns one digit into another, such as '0' (0x30) into '1' (0x31), which leaves a
    // well-formed UUID of a different stack that the comparison with the file name has to catch.
    // The high bit turns an ASCII character into a byte outside ASCII.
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
  // The chain is kC to kB to kA, so a cutoff of 2 reaches its end: kB is read with 1 level left
  // and kA with 0.
  auto two = StackConfiguration::readFromURL(fileFor(kC), 2);
  ASSERT_TRUE(two && two->upstreamConfig() && two->upstreamConfig()->upstreamConfig());
  EXPECT_EQ(two->upstreamConfig()->UUID(), kB);
  EXPECT_EQ(two->upstreamConfig()->upstreamConfig()->UUID(), kA);
  auto one = StackConfiguration::readFromURL(fileFor(kC), 1);
  ASSERT_TRUE(one && one->upstreamConfig());
  // With a cutoff of 1, kB is read with 0 levels left. Its file still names kA as upstream, but no
  // configuration is linked for it.
  EXPECT_EQ(one->upstreamConfig()->upstreamConfig(), nullptr);

  // Files naming each other in a circle: the cutoff ends the reading.
  saved(kA, std::string(kC));
  auto circle = StackConfiguration::readFromURL(fileFor(kA), 10);
  int depth = 0;
  for (auto link = circle; link; link = link->upstreamConfig()) ++depth;
  // The first file plus ten upstream levels make 11. Each level has to be an object of its own: if
  // a stack met again were linked back to the earlier object, the loop above would not end and the
  // strong links would keep the ring alive.
  EXPECT_EQ(depth, 11);
}

TEST(StackConfigurationLinkTest, LinksNeverCloseACycle) {
  auto a = StackConfiguration::make(kA), b = StackConfiguration::make(kB), c = StackConfiguration::make(kC);
  EXPECT_FALSE(a->linkUpstream(a));
  EXPECT_TRUE(b->linkUpstream(a));
  EXPECT_TRUE(c->linkUpstream(b));
  // Here c already leads to b and b to a, so a under c would close a ring of shared pointers that
  // could not be freed. The refusal has to leave a without a link.
  EXPECT_FALSE(a->linkUpstream(c));
  EXPECT_EQ(a->upstreamConfig(), nullptr);
  // isDownstreamOf goes by the upstream identifier, so this sets it explicitly, in lower case
  // against a's capitals, to show that case is ignored.
  b->setUpstreamStackID(std::string(StackConfiguration::canonicalIdentifier(kA)));
  EXPECT_TRUE(b->isDownstreamOf(*a));
  EXPECT_FALSE(a->isDownstreamOf(*b));
}

TEST_F(StackConfigurationTest, FailedSaveKeepsTheOldFile) {
  saved(kA, std::string(kB));
  const std::string before = testing::readFile(fileFor(kA));
  auto config = StackConfiguration::readFromURL(fileFor(kA), 0);
  // Makes the new content differ from the file on disk, so the comparison after the failed save
  // would notice a file that had been replaced.
  config->setUpstreamStackID(std::string(kC));
  {
    FaultyFileCalls faults;
    // Declared after faults and inside this block, so it is gone before the object it refers to,
    // and the checks below the block read the disk through the ordinary calls.
    ScopedFileCalls installed(faults);
    // Fails from the first write on with the error for a full disk, so the package copy cannot be
    // written and save raises "IO".
    faults.failWritesFrom(1, ENOSPC);
    KLException e = testing::raised([&] { config->save(); });
    EXPECT_EQ(e.name(), KLException::IO);
  }
  EXPECT_EQ(testing::readFile(fileFor(kA)), before);
  // A write that was broken off must not leave its ".new" companion beside the old file.
  EXPECT_FALSE(std::filesystem::exists(fileFor(kA) + ".new"));
  EXPECT_THROW(StackConfiguration::make(kB)->save(), KLException);  // no file to save to
}

// ---- Fields, kinds, the preferences copy and the listing ----

// Stands in for the archive reference of the library above: a keyed-coding object that
// remembers a folder.
class FolderReference : public PlistObject {
 public:
  static constexpr const char* kClass = "TestFolderReference";
  explicit FolderReference(std::string path) : path_(std::move(path)) {}
  std::string className() const override { return kClass; }
  std::string description() const override { return path_; }
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(path_, "path"); }
  const std::string& path() const { return path_; }
  // Does both halves of the set-up a reference needs: the class is made known to the unarchiver,
  // and its name is lent to the configurations as one allowed under "repRef". The second value
  // lent builds the reference for a copy found inside a package. This state belongs to the process
  // and stays after the test.
  static void install() {
    registerArchivedClass(kClass, {"NSObject"}, [](KeyedUnarchiver& coder) -> PlistObjectRef {
      // A reference without a "path" decodes to one with an empty path, not to a failure.
      return std::make_shared<FolderReference>(decodeStringObjectForKey(coder, "path").value_or(""));
    });
    StackConfiguration::setRepositoryReferenceSupport(
        {{kClass}, [](const WBPathRef& folder) { return std::make_shared<FolderReference>(folder->path()); }});
  }

 private:
  std::string path_;
};

// Answers the empty text both for no reference and for one of another class, so comparing with a
// real path also proves the type.
std::string referencePath(const StackConfiguration& config) {
  auto reference = std::dynamic_pointer_cast<const FolderReference>(config.repositoryReference());
  return reference ? reference->path() : "";
}

TEST(StackConfigurationFieldsTest, DefaultsUpstreamCopiesAndKinds) {
  auto defaults = StackConfiguration::makeWithDefaults();
  EXPECT_EQ(defaults->UUID(), "unassigned");
  EXPECT_EQ(defaults->waitDuration(), kStackUnitDay);
  EXPECT_EQ(defaults->keepDuration(), kStackUnitMonth);
  // One sum covers three fields, as unsigned counts have no negative values to cancel each other.
  EXPECT_EQ(defaults->waitCount() + defaults->keepCount() + defaults->replacementThreshold(), 0u);
  EXPECT_EQ(defaults->displayName(), "None");
  EXPECT_EQ(defaults->containerName(), "None.klstack");
  EXPECT_EQ(defaults->technicalDescription(), "[ill-defined stack container]");
  EXPECT_FALSE(defaults->defined());
  EXPECT_EQ(defaults->makeContainer(), nullptr);
  // "unassigned" is a placeholder that makeWithDefaults puts in itself. The setter refuses it
  // because it is not a UUID.
  EXPECT_THROW(defaults->setUUID("unassigned"), KLException);

  // The stack needs a real identifier before it can be copied from, since makeWithUpstream takes
  // it over as the new stack's upstream identifier.
  defaults->setUUID(kA);
  defaults->setName("Offsite");
  auto downstream = StackConfiguration::makeWithUpstream(defaults);
  EXPECT_EQ(downstream->upstreamStackID(), std::optional<std::string>(kA));
  // Compares pointers: the new stack links to this very object, not to a copy of it.
  EXPECT_EQ(downstream->upstreamConfig(), defaults);
  EXPECT_TRUE(downstream->isDownstreamOf(*defaults));

  auto copied = defaults->copy();
  EXPECT_TRUE(copied->isEqual(*defaults));
  EXPECT_EQ(copied->displayName(), "Offsite");

  // The base kind, type 0, has no class name by number, and numbers outside the known kinds answer
  // none in the same way.
  for (int type : {0, 5, -1}) EXPECT_EQ(StackConfiguration::classNameForType(type), std::nullopt) << type;
  EXPECT_EQ(StackConfiguration::classNameForType(1), std::optional<std::string>("StackURLConfiguration"));
  EXPECT_EQ(StackConfiguration::classNameForType(4), std::optional<std::string>("StackS3ishConfiguration"));
}

TEST(StackConfigurationFieldsTest, UserPrefsKeysAreTypeChecked) {
  auto config = StackConfiguration::makeWithDefaults();
  struct Case {
    const char* key;
    PlistValue value;
    bool taken;
  };
  // The rows run in order on one configuration, so a refused row also shows that the earlier value
  // stays: waitCount takes 7 and must keep it through -1 and the text "7". A signed 3 is taken
  // because it is not negative. The threshold's key here is "replacementThreshold", while its key
  // in files is "replaceThreshold".
  const Case cases[] = {
      {"name", PlistValue("Shelf"), true},
      {"name", PlistValue(int64_t(3)), false},
      {"waitCount", PlistValue(uint64_t(7)), true},
      {"waitCount", PlistValue(int64_t(-1)), false},
      {"waitCount", PlistValue("7"), false},
      {"waitDuration", PlistValue(int64_t(3)), true},
      {"waitDuration", PlistValue(uint64_t(1) << 40), false},
      {"keepCount", PlistValue(2.5), false},
      {"keepDuration", PlistValue(uint64_t(5)), true},
      {"replacementThreshold", PlistValue(uint64_t(30)), true},
      {"UUID", PlistValue(std::string(kB)), false},
      {"revision", PlistValue(uint64_t(9)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.description());
    EXPECT_EQ(config->setValueForUserPrefsKey(c.key, c.value), c.taken);
  }
  EXPECT_EQ(config->name(), std::optional<std::string>("Shelf"));
  EXPECT_EQ(config->waitCount(), 7u);
  // The refused 1 << 40 has nothing in its low 32 bits, so a setter that cut it to the field's
  // size would have left 0 here in place of 3.
  EXPECT_EQ(config->waitDuration(), 3u);
  EXPECT_EQ(config->keepDuration(), 5u);
  EXPECT_EQ(config->replacementThreshold(), 30u);
  EXPECT_EQ(config->UUID(), "unassigned");
  // "name" gives a value here because the first row set it. For a configuration without a name it
  // would be none.
  for (const std::string& key : StackConfiguration::userPrefsKeys()) {
    EXPECT_FALSE(config->valueForUserPrefsKey(key).isNone()) << key;
  }
}

TEST_F(StackConfigurationTest, EveryFieldRoundTripsAndThePackageCopyLeavesTheReferenceOut) {
  FolderReference::install();
  TemporaryFolder archive;
  const std::string package = archive.at("Backup.varnia");
  std::filesystem::create_directory(package);
  // The reference points away from the package, so the two copies can be told apart by the
  // reference they come back with.
  auto config = StackURLConfiguration::makeWithDefaults(std::make_shared<FolderReference>("/elsewhere"));
  config->setUUID(kA);
  config->setUpstreamStackID(std::string(kB));
  config->setName("Shelf");
  config->setWaitCount(3);
  config->setKeepCount(4);
  config->setKeepDuration(kStackUnitYear);
  config->setReplacementThreshold(30);
  config->setContainerPath(WBBookmarkPath::makeWithPath(folder_.path()));
  config->writeToPath(WBPath::pathWithPath(package + "/" + StackConfiguration::filenameForIdentifier(kA)), true);
  config->writeToPath(WBPath::pathWithPath(fileFor(kA)), false);

  auto inPackage = StackConfiguration::readFromURL(package + "/" + StackConfiguration::filenameForIdentifier(kA), 0);
  auto outside = StackConfiguration::readFromURL(fileFor(kA), 0);
  ASSERT_TRUE(inPackage && outside);
  for (const auto& read : {inPackage, outside}) {
    // Holds for the package copy too, although its reference is to the package and not to
    // "/elsewhere": equality leaves the archive reference out.
    EXPECT_TRUE(read->isEqual(*config));
    // readFromURL hands back the base type, so the kind number shows that the file's root class
    // chose the derived one.
    EXPECT_EQ(read->type(), 1);
    EXPECT_EQ(read->url(), config->url());
    EXPECT_EQ(read->containerName(), WBPath::pathWithPath(folder_.path())->name());
  }
  // The package copy names no archive: it belongs to the package that holds it.
  EXPECT_EQ(referencePath(*inPackage), WBPath::pathWithPath(package)->path());
  EXPECT_EQ(referencePath(*outside), "/elsewhere");
}

// The cloud-drive kind (a synced folder) reads back as itself, from both copies, and so
// does a copy of it.
TEST_F(StackConfigurationTest, ACloudDriveConfigurationRoundTripsAsItsOwnKind) {
  FolderReference::install();
  TemporaryFolder archive;
  const std::string package = archive.at("Backup.varnia");
  std::filesystem::create_directory(package);
  // The folder's name has to carry this ending: the display name checked below, "Cloud
  // Drive:Offsite", is what remains once it is cut off.
  const std::string synced = folder_.at("Offsite~klstack.more");
  std::filesystem::create_directory(synced);
  auto config = StackUbiquitousConfiguration::makeWithDefaults(std::make_shared<FolderReference>("/elsewhere"));
  config->setUUID(kA);
  config->setKeepCount(4);
  config->setContainerPath(WBBookmarkPath::makeWithPath(synced));
  config->writeToPath(WBPath::pathWithPath(package + "/" + StackConfiguration::filenameForIdentifier(kA)), true);
  config->writeToPath(WBPath::pathWithPath(fileFor(kA)), false);

  auto inPackage = StackConfiguration::readFromURL(package + "/" + StackConfiguration::filenameForIdentifier(kA), 0);
  auto outside = StackConfiguration::readFromURL(fileFor(kA), 0);
  ASSERT_TRUE(inPackage && outside);
  for (const auto& read : {inPackage, outside, outside->copy()}) {
    // Checks the class of the object itself. A copy made through the base class would lose the
    // folder and the kind.
    ASSERT_TRUE(std::dynamic_pointer_cast<StackUbiquitousConfiguration>(read)) << read->className();
    EXPECT_TRUE(read->isEqual(*config));
    EXPECT_EQ(read->type(), 2);
    EXPECT_EQ(read->url(), config->url());
    EXPECT_EQ(read->humanReadableType(), "Cloud Drive Document");
    // No name was set, so displayName falls back on the description of the kind and its folder.
    EXPECT_EQ(read->displayName(), "Cloud Drive:Offsite");
  }
  EXPECT_EQ(StackConfiguration::classNameForType(2), std::optional<std::string>("StackUbiquitousConfiguration"));
  EXPECT_FALSE(outside->isEqual(*StackURLConfiguration::makeWithDefaults()));
}

// A configuration written with only some keys: missing keys decode as zero, and the
// older upstream key is still read.
class SparseConfiguration : public PlistObject {
 public:
  explicit SparseConfiguration(PlistDictionary values) : values_(std::move(values)) {}
  std::string className() const override { return StackConfiguration::kArchivedClassName; }
  std::string description() const override { return "sparse"; }
  void encodeWithCoder(KeyedArchiver& coder) const override {
    for (const auto& [key, value] : values_) {
      // Numbers are written with encodeInt64, as the real fields are numbers and not objects. The
      // signed form is what lets a test store -1 under a key that holds an unsigned count.
      if (value.kind() == PlistValue::Kind::Integer) coder.encodeInt64(value.intValue(), key);
      else coder.encodeObject(value, key);
    }
  }

 private:
  PlistDictionary values_;
};

TEST_F(StackConfigurationTest, MissingKeysDecodeAsZeroAndOutOfRangeNumbersAreRefused) {
  StackConfiguration::registerForKeyedCoding();
  const std::string name = StackConfiguration::filenameForIdentifier(kA);
  auto write = [&](PlistDictionary values) {
    PlistObjectRef sparse = std::make_shared<SparseConfiguration>(std::move(values));
    writeBytes(folder_.at(name), dataForRootObject(PlistValue(sparse), true));
  };
  write({{"UUID", std::string(kA)}, {"upstreamStackID", std::string(kB)}});
  auto config = StackConfiguration::readFromURL(folder_.at(name), 0);
  ASSERT_TRUE(config);
  // A missing unit decodes as 0, which is minutes. This differs from makeWithDefaults, which sets
  // days and months.
  EXPECT_EQ(config->waitDuration(), kStackUnitMinute);
  EXPECT_EQ(config->keepDuration(), kStackUnitMinute);
  EXPECT_EQ(config->upstreamStackID(), std::optional<std::string>(kB));

  write({{"UUID", std::string(kA)}, {"upstream", std::string(kC)}, {"upstreamStackID", std::string(kB)}});
  // With both upstream keys in the file, the newer "upstream" wins and the older one is ignored.
  EXPECT_EQ(StackConfiguration::readFromURL(folder_.at(name), 0)->upstreamStackID(), std::optional<std::string>(kC));

  for (const char* key : {"waitDuration", "keepCount", "revision"}) {
    SCOPED_TRACE(key);
    write({{"UUID", std::string(kA)}, {key, int64_t(-1)}});
    EXPECT_EQ(StackConfiguration::readFromURL(folder_.at(name), 0), nullptr);
  }
  // 1 << 33 does not fit the 32-bit field. Cut down to size it would become 0 and pass for
  // minutes, so the number has to be checked before it is narrowed.
  write({{"UUID", std::string(kA)}, {"waitDuration", int64_t(1) << 33}});
  EXPECT_EQ(StackConfiguration::readFromURL(folder_.at(name), 0), nullptr);
}

TEST_F(StackConfigurationTest, SaveRaisesTheRevisionAndPostsARenameOnce) {
  auto config = saved(kA);
  EXPECT_EQ(config->revision(), 1u);
  int renames = 0, changes = 0;
  PlistDictionary lastRename;
  auto& center = NotificationCenter::defaultCenter();
  auto renameObserver = center.addObserver(StackConfiguration::kNameDidChangeNotification, {},
                                           [&](const Notification& n) { ++renames, lastRename = n.userInfo; });
  auto changeObserver =
      center.addObserver(StackConfiguration::kDidChangeNotification, {}, [&](const Notification&) { ++changes; });
  config->setName("Shelf");
  config->saveAndAnnounce();
  // The name was announced by the call before, so this one posts the change but no rename.
  config->saveAndAnnounce();
  // The observers refer to this function's local variables and must be removed before it returns.
  center.removeObserver(renameObserver);
  center.removeObserver(changeObserver);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(lastRename["name"].stringValue(), "Shelf");
  // One save in saved() and two here make revision 3.
  EXPECT_EQ(StackConfiguration::readFromURL(fileFor(kA), 0)->revision(), 3u);
  // The user's copy is written beside the package copy.
  StackConfiguration::Ref userCopy;
  // Lists the "Stacks" group, which the fixture has placed in this test's own user folder.
  for (const auto& copy : StackConfiguration::allConfigurations()) {
    if (copy->UUID() == kA) userCopy = copy;
  }
  ASSERT_TRUE(userCopy);
  EXPECT_EQ(userCopy->name(), std::optional<std::string>("Shelf"));
  EXPECT_EQ(userCopy->revision(), 3u);
}

TEST_F(StackConfigurationTest, ListingRefusesDamagedFilesAndKeepsThem) {
  saved(kA);
  writeForged(StackConfiguration::filenameForIdentifier(kB), std::string(kC));  // another UUID
  rewriteFile(folder_.at(StackConfiguration::filenameForIdentifier(kC)), "not an archive");
  rewriteFile(folder_.at("x" + StackConfiguration::filenameForIdentifier(kC)), "not a configuration name");
  auto all = StackConfiguration::allConfigurationsInFolder(WBPath::pathWithPath(folder_.path()));
  // The folder holds four files. Two are named as configurations but are refused, and the one
  // starting with "x" does not have a configuration's name.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->UUID(), kA);
  // A file that is refused stays on disk, so listing a folder does not lose a configuration that
  // could not be read.
  for (const char* id : {kB, kC}) EXPECT_TRUE(std::filesystem::exists(fileFor(id))) << id;
}

TEST(StackConfigurationFieldsTest, ContainersComeFromTheRegisteredMaker) {
  auto folderKind = StackURLConfiguration::makeWithDefaults();
  // Expects no container for type 1. The registry is shared by the whole process, so a maker
  // registered earlier that returned a real container would break this line.
  EXPECT_EQ(folderKind->makeContainer(), nullptr);
  std::string madeFor;
  // The maker stays in the registry with a reference to the local madeFor, so it must be replaced
  // before the test ends. Its empty result is enough, as the test looks at which configuration it
  // was called with.
  StackConfiguration::registerContainerMaker(1, [&](const StackConfiguration& config) {
    madeFor = config.UUID();
    return std::shared_ptr<StackContainer>();
  });
  folderKind->makeContainer();
  EXPECT_EQ(madeFor, "unassigned");
  // Replaces the maker above with one that refers to nothing local. It also answers an empty
  // pointer, so the first check still holds if the test runs again in the same process.
  StackConfiguration::registerContainerMaker(1, [](const StackConfiguration&) { return std::shared_ptr<StackContainer>(); });
}

}  // namespace
}  // namespace kavrell
