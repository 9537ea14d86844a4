/*
 * Tests typed readings, change detection, delayed write-out and cached values against real files
 * in a temporary folder. The fixture gives the preferences objects of a test one common store and
 * one serial write-out queue, while storeElsewhere changes the same files through a separate
 * store. Delays are chosen per test: short ones let the timer fire, and one hour keeps it out of
 * the test so that another path must do the writing.
 */
#include "foundation/WBUserPreferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "foundation/WBCachedPreferences.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kavrell::testing;

constexpr const char* kDomain = "com.kavrell.test";

class WBUserPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = {(root_ / "user/Library").string(), (root_ / "local/Library").string()};
    store_ = std::make_shared<PreferencesStore>(roots_);
    queue_ = DispatchQueue::serial("test.prefs.writeout");
  }
  template <typename Preferences = WBUserPreferences>
  std::shared_ptr<Preferences> make(DispatchClock::duration delay = 50ms) {
    // make_shared is required: the scheduled write-out reaches the object through a weak
    // reference, which would be empty for an object not held by a shared_ptr.
    return std::make_shared<Preferences>(store_, queue_, delay);
  }

  // Stores a value as another process would: through a store of its own, written out at once.
  void storeElsewhere(const std::string& key, const PlistValue& value) {
    PreferencesStore other(roots_);
    other.setValue(key, kDomain, value);
    other.synchronize(kDomain);
  }

  ino_t inodeOfFile() {
    struct stat info {};
    return ::stat(store_->userFile(kDomain).c_str(), &info) == 0 ? info.st_ino : 0;
  }

  bool waitForFile(std::chrono::milliseconds limit) {
    // Both conditions are needed. Before any change nothing is pending, and after an earlier
    // write-out the file already exists, so either one alone could be true too soon.
    return waitUntil([this] { return !store_->hasPendingChanges(kDomain) && fs::exists(store_->userFile(kDomain)); },
                     limit, 5ms);
  }

  // Members are initialized in this order, and root_ reads folder_. Destruction runs in reverse,
  // so the folder goes last, after the queue and the store.
  TemporaryFolder folder_{"userprefs"};
  const fs::path root_ = folder_.path();
  PreferencesStore::Roots roots_;
  std::shared_ptr<PreferencesStore> store_;
  DispatchQueue queue_;
};

TEST_F(WBUserPreferencesTest, IntegerReadingsAreClamped) {
  auto prefs = make();
  // The range in the loop is 1 to 8. 50 gives 8 and -3 gives 1; the missing value takes its
  // fallback 12, which is then clamped to 8. 6.9 is truncated to 6, and UINT64_MAX first saturates
  // to INT64_MAX. "many" and the date have no integer reading, so their fallbacks 3 and 2 come
  // back.
  const struct {
    PlistValue stored;
    int64_t fallback, expected;
  } cases[] = {
      {PlistValue(50), 0, 8},       {PlistValue(-3), 0, 1},         {PlistValue(), 12, 8},
      {PlistValue(5), 0, 5},        {PlistValue("7"), 0, 7},        {PlistValue("  -40"), 0, 1},
      {PlistValue(6.9), 0, 6},      {PlistValue("many"), 3, 3},     {PlistValue(PlistDate()), 2, 2},
      {PlistValue(uint64_t(UINT64_MAX)), 0, 8},
  };
  for (auto& c : cases) {
    // The cases share one key, so storing None in the third removes the -3 left by the second.
    prefs->setValue(c.stored, "Count", kDomain);
    EXPECT_EQ(prefs->integerForKey("Count", kDomain, c.fallback, 1, 8), c.expected) << c.stored.description();
  }
  prefs->setValue(PlistValue("2.5e3"), "Ratio", kDomain);
  // The text reads as 2500: the range cuts it to 1000, and the call without a range returns it
  // whole.
  EXPECT_DOUBLE_EQ(prefs->doubleForKey("Ratio", kDomain, 0, 0, 1000), 1000);
  EXPECT_DOUBLE_EQ(prefs->doubleForKey("Ratio", kDomain), 2500);
  prefs->setValue(PlistValue("nan"), "Ratio", kDomain);
  EXPECT_DOUBLE_EQ(prefs->doubleForKey("Ratio", kDomain, 0.5, 0, 1), 0.5);
}

TEST_F(WBUserPreferencesTest, BooleanReadings) {
  auto prefs = make();
  // Fallbacks are mostly the opposite of the expected result, so a reading that was wrongly
  // skipped shows up. The date, the data and the missing value have no reading and must return the
  // fallback itself.
  const struct {
    PlistValue stored;
    bool fallback, expected;
  } cases[] = {
      {PlistValue("YES"), false, true},   {PlistValue("true"), false, true}, {PlistValue(" 0012"), false, true},
      {PlistValue("NO"), true, false},    {PlistValue("0"), true, false},    {PlistValue(""), true, false},
      {PlistValue(PlistDate()), true, true}, {PlistValue(PlistData{1}), false, false}, {PlistValue(2), false, true},
      {PlistValue(), true, true},
  };
  for (auto& c : cases) {
    prefs->setValue(c.stored, "Flag", kDomain);
    EXPECT_EQ(prefs->boolForKey("Flag", kDomain, c.fallback), c.expected) << c.stored.description();
  }
  EXPECT_EQ(prefs->valueForKey("Missing", kDomain, PlistValue("fallback")), PlistValue("fallback"));
}

TEST_F(WBUserPreferencesTest, EqualValueChangesNothing) {
  storeElsewhere("Limit", PlistValue(4));
  auto prefs = make(10ms);
  EXPECT_FALSE(prefs->setInteger(4, "Limit", kDomain));
  // Removing an absent key compares None with None and is no change.
  EXPECT_FALSE(prefs->setValue(PlistValue(), "Absent", kDomain));
  // This check must precede the Flag changes below, which do leave something pending.
  EXPECT_FALSE(store_->hasPendingChanges(kDomain));
  // Same value, another class: a boolean is not the number 1.
  EXPECT_TRUE(prefs->setInteger(1, "Flag", kDomain));
  EXPECT_TRUE(prefs->setBool(true, "Flag", kDomain));
  EXPECT_FALSE(prefs->setDouble(4.0, "Limit", kDomain));  // 4.0 equals the stored 4
}

TEST_F(WBUserPreferencesTest, ChangesWithinTheDelayAreWrittenOutOnce) {
  auto prefs = make(150ms);
  EXPECT_TRUE(prefs->setInteger(1, "A", kDomain));
  EXPECT_TRUE(prefs->setValue(PlistValue("b"), "B", kDomain));
  // The value is readable before any file exists, since reads go to the store and not to the disk
  // copy.
  EXPECT_EQ(prefs->integerForKey("A", kDomain), 1);
  EXPECT_FALSE(fs::exists(store_->userFile(kDomain)));
  ASSERT_TRUE(waitForFile(3s));
  ino_t written = inodeOfFile();
  // Twice the delay leaves time for a second write-out, had the change of B scheduled its own.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inodeOfFile(), written);  // no second write-out replaced the file
  PreferencesStore reader(roots_);
  EXPECT_EQ(reader.value("A", kDomain), PlistValue(1));
  EXPECT_EQ(reader.value("B", kDomain), PlistValue("b"));

  // A later change schedules a new write-out.
  EXPECT_TRUE(prefs->setValue(PlistValue(), "A", kDomain));
  // The file is still there from the first write-out, so this wait depends on the pending changes
  // being cleared.
  ASSERT_TRUE(waitForFile(3s));
  EXPECT_TRUE(PreferencesStore(roots_).value("A", kDomain).isNone());
}

TEST_F(WBUserPreferencesTest, PendingChangesAreWrittenWhenTheOwnerGoes) {
  auto prefs = make(1h);
  prefs->setInteger(9, "Late", kDomain);
  // This drops the last strong reference. The timer is an hour away, so the destructor has to
  // write the 9.
  prefs.reset();
  EXPECT_EQ(PreferencesStore(roots_).value("Late", kDomain), PlistValue(9));
}

TEST_F(WBUserPreferencesTest, CachedValuesStayFixed) {
  storeElsewhere("Size", PlistValue(100));
  auto cached = make<WBCachedPreferences>();
  auto plain = make();
  EXPECT_EQ(cached->integerForKey("Size", kDomain), 100);
  // The absence itself is cached by this read: the 5 stored later stays unseen, and the fallback
  // -1 is returned again below.
  EXPECT_EQ(cached->integerForKey("Missing", kDomain, -1), -1);
  cached->cacheValuesForKeys({"Early"}, kDomain);

  storeElsewhere("Size", PlistValue(200));
  storeElsewhere("Missing", PlistValue(5));
  storeElsewhere("Early", PlistValue(true));
  EXPECT_EQ(plain->integerForKey("Size", kDomain), 200);
  EXPECT_EQ(cached->integerForKey("Size", kDomain), 100);
  EXPECT_EQ(cached->integerForKey("Missing", kDomain, -1), -1);
  EXPECT_FALSE(cached->boolForKey("Early", kDomain));

  // Its own setter changes the cached value and compares with the store's value.
  EXPECT_FALSE(cached->setInteger(200, "Size", kDomain));
  EXPECT_EQ(cached->integerForKey("Size", kDomain), 200);
  EXPECT_TRUE(cached->setValue(PlistValue(), "Size", kDomain));
  EXPECT_TRUE(cached->valueForKey("Size", kDomain).isNone());
}

TEST_F(WBUserPreferencesTest, AnUnreadableDomainReadsAsDefaultsOnlyWhenAskedAndIsKept) {
  fs::create_directories(fs::path(store_->userFile(kDomain)).parent_path());
  // These 3000 equal bytes are content that the store fails to read as preferences.
  const std::string damaged(3000, '\x5a');
  writeFile(store_->userFile(kDomain), damaged);
  auto prefs = make(1h);
  EXPECT_ANY_THROW(prefs->valueForKey("Shown", kDomain));
  prefs->setReadsUnreadableDomainsAsDefaults(true);
  EXPECT_TRUE(prefs->valueForKey("Shown", kDomain).isNone());
  EXPECT_TRUE(prefs->boolForKey("Shown", kDomain, true));
  EXPECT_ANY_THROW(prefs->strictValueForKey("Shown", kDomain));
  // A change stays pending; the damaged file is never written over.
  EXPECT_TRUE(prefs->setInteger(1, "Shown", kDomain));
  prefs->synchronize();
  EXPECT_EQ(readFile(store_->userFile(kDomain)), damaged);
}

}  // namespace
}  // namespace kavrell
