/*
 * Exercises PreferencesStore on real files in a temporary folder that holds both library roots.
 * The fixture's readFile and writeFile go to the disk without the store, so what a store holds in
 * memory and what it has written can be checked apart. Several tests open another store over the
 * same roots, either to act as a second writer or to start with nothing loaded. Others put damaged
 * files, a FIFO, a failing write or a foreign link in the store's way and check what is left on
 * disk.
 */
#include "platform/PreferencesStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/FileCalls.h"
#include "platform/PropertyList.h"
#include "platform/testing/FifoInPlace.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace kavrell::testing;

class PreferencesStoreTest : public ::testing::Test {
 protected:
  // Only the paths are set here; neither library folder is created, so a test that needs a file
  // before the store writes one has to make the folders itself.
  void SetUp() override { roots_ = {(root_ / "user/Library").string(), (root_ / "local/Library").string()}; }

  // The file must hold a dictionary, since the result is dereferenced unchecked. A missing file
  // reads as empty data, which propertyListFromData refuses by raising.
  PlistDictionary readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    PlistData data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return *propertyListFromData(data).dictionary();
  }
  void writeFile(const std::string& path, const PlistData& data) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes can be read as soon as the call returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }

  // Must stay declared before root_, which is initialized from it.
  TemporaryFolder folder_{"prefstore"};
  const fs::path root_ = folder_.path();
  PreferencesStore::Roots roots_;
};

TEST_F(PreferencesStoreTest, ChangesReachTheFileOnlyAtSynchronize) {
  PreferencesStore store(roots_);
  EXPECT_EQ(store.userFile("com.kavrell.helper"), roots_.userLibrary + "/Preferences/com.kavrell.helper.plist");
  store.setValue("Limit", "com.kavrell.helper", PlistValue(42));
  EXPECT_EQ(store.value("Limit", "com.kavrell.helper"), PlistValue(42));
  EXPECT_FALSE(fs::exists(store.userFile("com.kavrell.helper")));
  EXPECT_TRUE(store.hasPendingChanges("com.kavrell.helper"));

  store.synchronize("com.kavrell.helper");
  EXPECT_FALSE(store.hasPendingChanges("com.kavrell.helper"));
  // The parentheses around the dictionary are needed because the macro would otherwise split its
  // argument at the commas inside the braces.
  EXPECT_EQ(readFile(store.userFile("com.kavrell.helper")), (PlistDictionary{{"Limit", PlistValue(42)}}));

  // A new store has nothing pending or loaded, so the value can only come from the file.
  PreferencesStore reader(roots_);
  EXPECT_EQ(reader.value("Limit", "com.kavrell.helper"), PlistValue(42));
  EXPECT_TRUE(reader.value("Other", "com.kavrell.helper").isNone());
}

TEST_F(PreferencesStoreTest, TwoWritersKeepEachOthersKeys) {
  PreferencesStore first(roots_), second(roots_);
  first.setValue("A", "d", PlistValue("one"));
  second.setValue("B", "d", PlistValue("two"));
  first.synchronize("d");
  // Removes a key the file never had; this must neither fail nor disturb the other keys.
  second.setValue("Gone", "d", PlistValue());
  second.synchronize("d");
  EXPECT_EQ(readFile(first.userFile("d")), (PlistDictionary{{"A", PlistValue("one")}, {"B", PlistValue("two")}}));
  // The first store notices the replaced file.
  EXPECT_EQ(first.value("B", "d"), PlistValue("two"));

  first.setValue("A", "d", PlistValue());
  first.synchronize("d");
  EXPECT_EQ(readFile(first.userFile("d")), (PlistDictionary{{"B", PlistValue("two")}}));
  EXPECT_TRUE(second.value("A", "d").isNone());
}

TEST_F(PreferencesStoreTest, ConcurrentProcessesLoseNoKeys) {
  constexpr int kKeys = 20;
  auto writeKeys = [&](const std::string& prefix) {
    PreferencesStore store(roots_);
    for (int i = 0; i < kKeys; ++i) {
      store.setValue(prefix + std::to_string(i), "shared", PlistValue(i));
      store.synchronize("shared");
    }
  };
  // The child builds its own store inside writeKeys, so the two processes share only the files,
  // not the in-process mutex. Exceptions become exit status 1, which the parent checks.
  ChildProcess child([&] {
    try {
      writeKeys("child");
    } catch (...) {
      return 1;
    }
    return 0;
  });
  // Runs before the wait so that both processes can write at the same time; waiting first would
  // put them in sequence.
  writeKeys("parent");
  ASSERT_EQ(child.wait(), 0);
  PlistDictionary written = readFile(PreferencesStore(roots_).userFile("shared"));
  // The prefixes keep the keys distinct, so 2 * 20 = 40 must remain. A smaller count means one
  // process replaced the file from a stale copy.
  EXPECT_EQ(written.size(), size_t(2 * kKeys));
  EXPECT_EQ(written["child19"], PlistValue(19));
  EXPECT_EQ(written["parent0"], PlistValue(0));
}

TEST_F(PreferencesStoreTest, LocalValuesApplyUnlessTheUserOverrides) {
  PreferencesStore store(roots_);
  writeFile(store.localFile("d"), dataFromPropertyList(PlistDictionary{{"K", PlistValue(1)}, {"L", PlistValue(2)}}));
  EXPECT_EQ(store.value("K", "d"), PlistValue(1));
  store.setValue("K", "d", PlistValue(5));
  EXPECT_EQ(store.value("K", "d"), PlistValue(5));
  // Removal clears only the user's 5, so the lookup falls through to the local 1 instead of giving
  // None.
  store.setValue("K", "d", PlistValue());
  EXPECT_EQ(store.value("K", "d"), PlistValue(1));
  EXPECT_EQ(store.value("L", "d"), PlistValue(2));
}

TEST_F(PreferencesStoreTest, DamagedFileIsReportedAndNotOverwritten) {
  PreferencesStore store(roots_);
  PlistData full = dataFromPropertyList(PlistDictionary{{"K", PlistValue("value")}});
  PlistData truncated(full.begin(), full.begin() + full.size() / 2);
  // A key holding a NUL inside a longer key (the reader's library would abort on it).
  const PlistData nulKey = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 1, 2, 0x63, 0, 'a', 0, 0, 0, 'b',
                            0x51, 'x', 8, 11, 18, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 3,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20};
  // The third input is a well-formed list with an array at the top, so it parses and must be
  // refused for not being a dictionary.
  for (const PlistData& bad :
       {truncated, PlistData{'x', 'y'}, dataFromPropertyList(PlistArray{PlistValue(1)}), nulKey}) {
    writeFile(store.userFile("d"), bad);
    PreferencesStore fresh(roots_);
    try {
      fresh.value("K", "d");
      FAIL() << "damaged file was read";
    } catch (const PlistError& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_EQ(e.reason(), "damaged preferences file");
    }
    // Setting a value succeeds despite the damage because it is only pending; synchronize has to
    // read the file and must fail there.
    fresh.setValue("K", "d", PlistValue(1));
    EXPECT_THROW(fresh.synchronize("d"), PlistError);
    std::ifstream in(store.userFile("d"), std::ios::binary);
    EXPECT_EQ(PlistData((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bad);
  }
}

TEST_F(PreferencesStoreTest, AFileThatIsNotRegularIsRefusedAtOnceAndNeverReplaced) {
  PreferencesStore store(roots_);
  fs::create_directories(fs::path(store.userFile("d")).parent_path());
  const FifoInPlace fifo(store.userFile("d"));
  PreferencesStore fresh(roots_);
  // Stays empty if value() returns normally, so the comparison below also catches a missing
  // refusal.
  std::string refusal;
  EXPECT_TRUE(fifo.finishesAtOnce([&] {
    try {
      fresh.value("K", "d");
    } catch (const PlistError& e) {
      refusal = e.reason() + " " + e.details().at("Path").stringValue();
    }
  }));
  EXPECT_EQ(refusal, "preferences file is not a regular file " + fifo.path());
  fresh.setValue("K", "d", PlistValue(1));
  // A plain blocking open of a FIFO waits for the other end, so the time limit matters here as
  // much as the exception.
  EXPECT_TRUE(fifo.finishesAtOnce([&] { EXPECT_THROW(fresh.synchronize("d"), PlistError); }));
  // Replacing by rename would have left a regular file at this path.
  EXPECT_TRUE(fs::is_fifo(fifo.path()));
}

TEST_F(PreferencesStoreTest, FailedWriteKeepsOldFileAndPendingChanges) {
  PreferencesStore store(roots_);
  store.setValue("K", "d", PlistValue(1));
  store.synchronize("d");
  // With 1 on disk and 2 pending, the checks below can tell the old file from the new value.
  store.setValue("K", "d", PlistValue(2));
  {
    // Declared before the object that installs it, so it outlives the installation. The block ends
    // before the retry, which is expected to succeed.
    FaultyFileCalls faulty;
    ScopedFileCalls installed(faulty);
    faulty.failWrite(1, ENOSPC);
    try {
      store.synchronize("d");
      FAIL() << "write failure was not reported";
    } catch (const PlistError& e) {
      EXPECT_EQ(e.name(), "IO");
      EXPECT_EQ(e.details().at("POSIXErr"), PlistValue(ENOSPC));
    }
  }
  EXPECT_EQ(readFile(store.userFile("d")), (PlistDictionary{{"K", PlistValue(1)}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(store.userFile("d")).parent_path()), fs::directory_iterator()),
            2);  // the file and its lock file, no temporary left behind
  EXPECT_TRUE(store.hasPendingChanges("d"));
  store.synchronize("d");
  EXPECT_EQ(readFile(store.userFile("d")), (PlistDictionary{{"K", PlistValue(2)}}));
}

TEST_F(PreferencesStoreTest, DomainsMustBePlainNames) {
  PreferencesStore store(roots_);
  // With a separator or dots the name could leave the folder: "../escape" would give a file beside
  // Preferences. Both calls must refuse at once, without waiting for synchronize.
  for (const char* domain : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_THROW(store.value("K", domain), PlistError) << domain;
    EXPECT_THROW(store.setValue("K", domain, PlistValue(1)), PlistError) << domain;
  }
}

TEST_F(PreferencesStoreTest, DefaultRootsFollowTheEnvironment) {
  ScopedEnvironment data("XDG_DATA_HOME", "/somewhere/data");
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", "/elsewhere");
  auto roots = PreferencesStore::defaultRoots();
  EXPECT_EQ(roots.userLibrary, "/somewhere/data/kavrell/Library");
  EXPECT_EQ(roots.localLibrary, "/elsewhere/var/lib/kavrell/Library");
  ScopedEnvironment relative("XDG_DATA_HOME", "relative");
  // rfind with position 0 returns 0 exactly when the path starts with "relative", so this checks
  // that a relative setting is not used as the base.
  EXPECT_NE(PreferencesStore::defaultRoots().userLibrary.rfind("relative", 0), 0u);
}

TEST_F(PreferencesStoreTest, WritingNeverFollowsAnotherUsersLink) {
  // Another user has put a link where the Preferences folder belongs.
  fs::create_directories(root_ / "user/Library");
  // The link's target is a real folder, so following the link would work and the failure can only
  // come from refusing it.
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "user/Library/Preferences");
  // lchown changes the link itself, not its target. Giving it away needs privileges, so the test
  // is skipped without them.
  if (::lchown((root_ / "user/Library/Preferences").c_str(), 54321, 54321) != 0)
    GTEST_SKIP() << "needs to give a link to another user";
  PreferencesStore store(roots_);
  store.setValue("K", "d", PlistValue(1));
  try {
    store.synchronize("d");
    FAIL() << "wrote through the link";
  } catch (const PlistError& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.details().at("POSIXErr"), PlistValue(ELOOP));
  }
  // Covers the lock and temporary files as well as the preferences file: none may appear behind
  // the link.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

}  // namespace
}  // namespace kavrell
