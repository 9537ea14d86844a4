/*
 * Drives archive statuses through real files in a temporary folder and checks what lands on disk,
 * in the log and in the notification center. The usual path is to make a status for the fixture's
 * archive, change it, save it, then read "status.plist" and the mirror back as raw property lists
 * or through a newly made status. The mirror folder, the clock and the user's home are
 * process-wide overrides, so they must be set before a status is made and undone before the next
 * test. Later tests make writes fail, kill a saving child process, decode forged archives and
 * write on behalf of another user.
 */
#include "repository/package/RepositoryStatus.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono;
using testing::ArchiveFixture;

// A root that is not a dictionary comes back as an empty one, so a test then fails on the missing
// values and not on a null pointer.
PlistDictionary readPlist(const std::string& path) {
  std::string bytes = testing::readFile(path);
  PlistValue value = propertyListFromData(PlistData(bytes.begin(), bytes.end()));
  return value.dictionary() ? *value.dictionary() : PlistDictionary{};
}

// Writes the file directly, past save(): the dirty flag, the other file and the notification stay
// out of it. That is how tests make the archive and its mirror disagree.
void writePlist(const std::string& path, const PlistDictionary& values) {
  PlistData bytes = dataFromPropertyList(PlistValue(values), PropertyListFormat::XML);
  testing::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Gives each test its own mirror folder and a record of the notifications posted. The fixture's
// archive folder is named "archive", which is where the display names expected below come from.
class RepositoryStatusTest : public ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    mirrors_ = folder_.at("Status");
    // Has to come before the first status is made, or the mirrors would go to the status folder of
    // the user running the tests. The folder itself is not made here, and mirrorNames() allows for
    // it being absent.
    RepositoryStatus::setStatusGroupFolderForTesting(mirrors_);
    // Keeps only the user information of each notification. Tests look at posted_ straight after
    // save(), so they rely on delivery before save() returns.
    observer_ = NotificationCenter::defaultCenter().addObserver(
        RepositoryStatus::kDidChangeNotification, NotificationObject(std::string("Repository")),
        [this](const Notification& n) { posted_.push_back(n.userInfo); });
  }
  // The observer's block holds this fixture, so it is removed before the fixture goes away. The
  // folder and the clock are static and would otherwise carry over into the next test.
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(observer_);
    RepositoryStatus::setStatusGroupFolderForTesting(std::nullopt);
    RepositoryStatus::setClockForTesting(nullptr);
  }

  // Opens the package anew on each call, so a second call shows what the files hold and not what
  // an earlier status object still has in memory.
  RepositoryStatus::Ref statusOf(const std::string& path) {
    return RepositoryStatus::statusForRepository(*RepositoryPackage::makeWithRepositoryPath(path));
  }
  RepositoryStatus::Ref status() { return statusOf(archivePath()); }
  // Spells out the expected file name independently of mirrorStatusPath(), so a change in how
  // mirrors are named makes tests fail.
  std::string mirrorOf(const std::string& uuid) const { return mirrors_ + "/" + uuid + ".plist"; }
  std::vector<std::string> mirrorNames() const {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(mirrors_))
      for (const auto& entry : std::filesystem::directory_iterator(mirrors_))
        names.push_back(entry.path().filename().string());
    return names;
  }

  std::string mirrors_;
  std::vector<PlistDictionary> posted_;
  NotificationCenter::Observer observer_ = 0;
};

// A new archive has no status file, so its first status makes up a UUID and is dirty from the
// start. Without that, save() would write nothing and the next opening would make up another UUID.
TEST_F(RepositoryStatusTest, FirstStatusGetsAUUIDWritesBothFilesAndPostsOnce) {
  ASSERT_FALSE(exists(RepositoryStatus::kStatusFileName));
  auto first = status();
  auto uuid = first->repositoryUUID();
  ASSERT_TRUE(uuid);
  EXPECT_TRUE(first->dirty());
  EXPECT_EQ(first->repositoryPath(), archivePath());
  EXPECT_EQ(first->displayName(), "archive");
  // A second change before the save: both go out in one write of each file and one notification.
  first->setLastVerifyDate(PlistDate(seconds(1700000000)));
  first->save();

  PlistDictionary stored = readPlist(pathOf(RepositoryStatus::kStatusFileName));
  EXPECT_EQ(stored, first->properties());
  EXPECT_EQ(readPlist(mirrorOf(*uuid)), stored);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], (PlistDictionary{{"StatusUUID", *uuid},
                                         {"StatusMirror", mirrorOf(*uuid)},
                                         {"RepositoryPath", archivePath()}}));
  // Nothing changed: nothing written, nothing posted.
  first->save();
  EXPECT_EQ(posted_.size(), 1u);

  // Read back from disk, the status keeps its UUID and is not dirty, so merely opening an archive
  // neither rewrites its files nor posts. The single mirror name shows that no second UUID came up
  // on the way.
  auto again = status();
  EXPECT_EQ(again->repositoryUUID(), uuid);
  EXPECT_EQ(again->lastVerifyDate(), PlistDate(seconds(1700000000)));
  EXPECT_FALSE(again->dirty());
  EXPECT_EQ(mirrorNames(), std::vector<std::string>{*uuid + ".plist"});
}

// File names are bytes: an archive whose path is not UTF-8 keeps a status and a mirror
// that lead back to it.
TEST_F(RepositoryStatusTest, APathThatIsNotUTF8RoundTripsThroughBothFiles) {
  // Byte 0xE9 opens a three-byte UTF-8 sequence that the space after it breaks off, and 0xFF
  // occurs nowhere in UTF-8, so the path cannot be stored as plain text.
  const std::string odd = folder_.at(std::string("caf\xe9 \xff.varnia"));
  std::filesystem::rename(archivePath(), odd);
  auto subject = statusOf(odd);
  subject->save();
  auto again = statusOf(odd);
  EXPECT_EQ(again->repositoryUUID(), subject->repositoryUUID());
  EXPECT_EQ(again->repositoryPath(), odd);
  EXPECT_EQ(again->displayName(), std::string("caf\xe9 \xff.varnia"));
  auto fromMirror = RepositoryStatus::statusFromMirrorPath(mirrorOf(*subject->repositoryUUID()));
  ASSERT_TRUE(fromMirror);
  EXPECT_EQ(fromMirror->repositoryPath(), odd);
  EXPECT_EQ(RepositoryStatus::storedUUIDForRepositoryURL(odd), subject->repositoryUUID());
}

// Dirtiness decides whether save() writes and posts at all, so a setter that marks an unchanged
// value dirty would cause needless writes and notifications.
TEST_F(RepositoryStatusTest, OnlyRealChangesMakeTheStatusDirty) {
  auto subject = status();
  subject->save();
  posted_.clear();
  struct Step {
    const char* what;
    std::function<void(RepositoryStatus&)> change;
    bool dirties;
  };
  // The order matters: the steps share one status, and each starts from the saved result of the
  // step before. In the fourth, "captureWarning" already holds true and the integer 1 counts as
  // equal to it, so nothing changes; the fifth then removes that same key.
  const std::vector<Step> steps = {
      {"warning set", [](RepositoryStatus& s) { s.setCaptureWarning(true); }, true},
      {"warning set again", [](RepositoryStatus& s) { s.setCaptureWarning(true); }, false},
      {"absent key removed", [](RepositoryStatus& s) { s.setVerifyWarning(false); }, false},
      {"equal number of another kind", [](RepositoryStatus& s) { s.setPropertyForKey(PlistValue(1), "captureWarning"); }, false},
      {"present key removed", [](RepositoryStatus& s) { s.setCaptureWarning(false); }, true},
      {"any key", [](RepositoryStatus& s) { s.setPropertyForKey(PlistValue("x"), "somethingElse"); }, true},
  };
  for (const auto& step : steps) {
    step.change(*subject);
    EXPECT_EQ(subject->dirty(), step.dirties) << step.what;
    subject->save();
  }
  // One notification for each of the three steps that made the status dirty; posted_ was cleared
  // after the first save.
  EXPECT_EQ(posted_.size(), 3u);
}

TEST_F(RepositoryStatusTest, ACopyOfAnArchiveTakesANewUUIDAndTheOriginalKeepsItsOwn) {
  auto original = status();
  const std::string uuid = *original->repositoryUUID();
  original->save();
  // The recursive copy includes "status.plist", so two packages now carry the same UUID while the
  // mirror names the original's path.
  std::filesystem::copy(archivePath(), folder_.at("copy.varnia"), std::filesystem::copy_options::recursive);

  // The same archive by another path to it is no copy.
  std::filesystem::create_directory_symlink(folder_.path(), folder_.at("link"));
  // The path text differs from the one stored in the mirror but leads to the same folder.
  // Comparing the strings alone would take this for a copy and give the archive a new UUID.
  auto throughLink = statusOf(folder_.at("link/archive"));
  EXPECT_EQ(throughLink->repositoryUUID(), uuid);

  auto copy = statusOf(folder_.at("copy.varnia"));
  ASSERT_TRUE(copy->repositoryUUID());
  EXPECT_NE(*copy->repositoryUUID(), uuid);
  // Saving the copy must write a mirror under its new UUID. Had it kept the old one, it would
  // overwrite the original's mirror and the last check would find the copy's path there.
  copy->save();
  EXPECT_EQ(status()->repositoryUUID(), uuid);
  EXPECT_EQ(statusOf(folder_.at("copy.varnia"))->repositoryUUID(), copy->repositoryUUID());
  EXPECT_EQ(readPlist(mirrorOf(uuid)).at("repositoryPath"), PlistValue(archivePath()));
}

TEST_F(RepositoryStatusTest, MirrorReadsWhileOfflineAndIsForgottenWhenItsArchiveDisagrees) {
  auto subject = status();
  const std::string uuid = *subject->repositoryUUID();
  subject->setNeedsRepair(true);
  subject->save();

  // The archive is still in place and agrees with the mirror, so the mirror is accepted. The
  // status has no archive file path because it was made from the mirror.
  auto fromMirror = RepositoryStatus::statusFromMirrorPath(mirrorOf(uuid));
  ASSERT_TRUE(fromMirror);
  EXPECT_FALSE(fromMirror->repositoryStatusPath());
  EXPECT_TRUE(fromMirror->needsRepair());
  auto all = RepositoryStatus::all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->repositoryUUID(), uuid);

  // The archive's own file wins while it can be read.
  PlistDictionary archive = readPlist(pathOf(RepositoryStatus::kStatusFileName));
  // Only the archive's file changes here; the mirror keeps true. The two values tell which file an
  // answer came from.
  archive["needsRepair"] = false;
  writePlist(pathOf(RepositoryStatus::kStatusFileName), archive);
  EXPECT_FALSE(RepositoryStatus::statusFromMirrorPath(mirrorOf(uuid))->needsRepair());

  // Offline: the mirror's values.
  std::filesystem::rename(archivePath(), folder_.at("elsewhere"));
  // With the package moved away the answer is true again, which also shows that the previous read
  // did not write the archive's value into the mirror.
  fromMirror = RepositoryStatus::statusFromMirrorPath(mirrorOf(uuid));
  ASSERT_TRUE(fromMirror);
  EXPECT_TRUE(fromMirror->needsRepair());
  EXPECT_EQ(fromMirror->displayName(), "archive");

  // Back, but carrying another UUID: the mirror is deleted.
  std::filesystem::rename(folder_.at("elsewhere"), archivePath());
  // The archive at the stored path now has another identity, so the mirror describes something
  // that is no longer there. Its deletion leaves the folder empty, and all() then answers none,
  // not an empty list.
  archive["repositoryUUID"] = "00000000-0000-4000-8000-000000000001";
  writePlist(pathOf(RepositoryStatus::kStatusFileName), archive);
  EXPECT_FALSE(RepositoryStatus::statusFromMirrorPath(mirrorOf(uuid)));
  EXPECT_TRUE(mirrorNames().empty());
  EXPECT_FALSE(RepositoryStatus::all());
}

TEST_F(RepositoryStatusTest, ForgettingNeverDeletesOutsideTheStatusFolder) {
  auto subject = status();
  subject->save();
  // A mirror file handed over from elsewhere whose archive disagrees with it.
  const std::string stray = folder_.at("stray.plist");
  // The copied properties still hold the archive's "repositoryPath", so the stray file leads to a
  // real archive whose UUID differs. That is the case in which a mirror gets deleted, but this
  // file lies outside the status folder and must stay.
  PlistDictionary values = subject->properties();
  values["repositoryUUID"] = "00000000-0000-4000-8000-000000000002";
  writePlist(stray, values);
  testing::SharedCaptureLogr log;
  EXPECT_FALSE(RepositoryStatus::statusFromMirrorPath(stray));
  EXPECT_TRUE(std::filesystem::exists(stray));
  EXPECT_NE(log.logger()->text().find("Unable to forget the status of archive archive"), std::string::npos);
}

TEST_F(RepositoryStatusTest, MeanCaptureIntervalFollowsTheCaptures) {
  auto subject = status();
  const PlistDate start(seconds(1800000000));
  // The first capture has no predecessor, so there is no mean. The second's interval of 3600
  // stands in for the missing mean: (3600 × 4 + 3600) / 5 = 3600. The third changes nothing, and
  // the fourth comes after 1800 seconds: (3600 × 4 + 1800) / 5 = 3240.
  const struct {
    seconds after;
    std::optional<double> mean;
  } captures[] = {{seconds(0), std::nullopt}, {seconds(3600), 3600}, {seconds(7200), 3600}, {seconds(9000), 3240}};
  for (const auto& capture : captures) {
    subject->noteCaptureAt(start + capture.after);
    EXPECT_EQ(subject->lastCaptureDate(), start + capture.after);
    EXPECT_EQ(subject->meanCaptureInterval(), capture.mean) << capture.after.count();
  }
}

TEST_F(RepositoryStatusTest, EventChangesAndOrdering) {
  auto subject = status();
  PlistDictionary before = subject->eventState();
  EXPECT_EQ(before, (PlistDictionary{{"repair", false}}));
  EXPECT_FALSE(subject->eventChangesFromPreviousState(before));
  subject->setNeedsRepair(true);
  EXPECT_EQ(subject->eventChangesFromPreviousState(before), std::vector<std::string>{"repair"});
  // A key absent from the previous state counts as changed, so a caller with no earlier state is
  // told of each key.
  EXPECT_EQ(subject->eventChangesFromPreviousState({}), std::vector<std::string>{"repair"});

  // Makes a status with no archive and no files behind it, enough for comparisons that use only
  // its properties and modification time.
  auto named = [](const std::string& name) {
    auto status = std::make_shared<RepositoryStatus>(RepositoryStatus::Private{});
    status->setDisplayName(name);
    return status;
  };
  // Each pair tests one rule. Plain byte order would put "10" before "9" and "Beta" before
  // "alpha". "same" and "Same" tie when case is ignored, so bytes decide: 's' (0x73) comes after
  // 'S' (0x53).
  const struct {
    const char* a;
    const char* b;
    int order;
  } names[] = {{"Backup 9", "backup 10", -1}, {"alpha", "Beta", -1}, {"Same", "Same", 0}, {"same", "Same", 1}};
  for (const auto& pair : names) {
    auto a = named(pair.a), b = named(pair.b);
    int order = a->compareName(*b);
    // Reduces the result to -1, 0 or 1, since only its sign has a meaning.
    EXPECT_EQ((order > 0) - (order < 0), pair.order) << pair.a << " / " << pair.b;
  }
  // A status takes its modification time from the clock when it is constructed, so the clock is
  // set before each one. The later status sorts first, hence the negative result.
  RepositoryStatus::setClockForTesting([] { return PlistDate(seconds(100)); });
  auto older = std::make_shared<RepositoryStatus>(RepositoryStatus::Private{});
  RepositoryStatus::setClockForTesting([] { return PlistDate(seconds(200)); });
  auto newer = std::make_shared<RepositoryStatus>(RepositoryStatus::Private{});
  EXPECT_LT(newer->compareFreshness(*older), 0);
  EXPECT_GT(older->compareFreshness(*newer), 0);
}

TEST_F(RepositoryStatusTest, SizesComeFromThePackageAndItsVolume) {
  auto subject = status();
  // Saving first puts "status.plist" into the package, so the sum below and updateSizes() count
  // the same entries. A save between the two could change the file's size and upset the
  // comparison.
  subject->save();
  uint64_t total = 0;
  for (const auto& name : listing()) {
    struct stat info {};
    // Measures a symbolic link by its own size and not by that of its target.
    ASSERT_EQ(::lstat(pathOf(name).c_str(), &info), 0);
    total += uint64_t(info.st_size);
  }
  subject->updateSizes();
  EXPECT_EQ(subject->repositorySize(), int64_t(total));
  ASSERT_TRUE(subject->volumeSize());
  EXPECT_GT(*subject->volumeSize(), 0);
  EXPECT_EQ(subject->bestVolumeSize(), *subject->volumeSize());

  // Offline: the stored sizes.
  auto offline = std::make_shared<RepositoryStatus>(RepositoryStatus::Private{});
  offline->setPropertyForKey(PlistValue(5000), RepositoryStatus::kVolumeSizeKey);
  offline->setPropertyForKey(PlistValue(700), RepositoryStatus::kVolumeFreeKey);
  // Nothing exists at this path, so no volume can be asked and the stored numbers have to answer.
  offline->setRepositoryPath(folder_.at("gone.varnia"));
  EXPECT_EQ(offline->bestVolumeSize(), 5000);
  EXPECT_EQ(offline->bestVolumeFree(), 700);
}

// Damaged, hostile and oversized status files count as no status; nothing they say can
// put the mirror anywhere but the status folder.
TEST_F(RepositoryStatusTest, BadStatusFilesCountAsAbsent) {
  const std::string file = pathOf(RepositoryStatus::kStatusFileName);
  // A well-formed UUID that only the link case uses: if it turned up in a status, the link would
  // have been followed.
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Each entry puts one kind of unreadable or unacceptable file in place of "status.plist". The
  // last is 2 << 20 = 2,097,152 spaces, more than a status can be.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"not a property list", [&] { testing::writeFile(file, "garbage"); }},
      {"an array", [&] { testing::writeFile(file, "<plist><array/></plist>"); }},
      {"UUID leaving the folder", [&] { writePlist(file, {{"repositoryUUID", "../../../../tmp/escaped"}}); }},
      {"UUID of another type", [&] { writePlist(file, {{"repositoryUUID", 12}}); }},
      {"a folder", [&] { std::filesystem::create_directory(file); }},
      {"a link to another file", [&] {
         writePlist(folder_.at("elsewhere.plist"), {{"repositoryUUID", uuid}});
         std::filesystem::create_symlink(folder_.at("elsewhere.plist"), file);
       }},
      {"too large", [&] { testing::writeFile(file, std::string(2 << 20, ' ')); }},
  };
  for (const auto& [what, make] : cases) {
    // The case before may have left a folder or a link here; this removes either, and for a link
    // only the link itself.
    std::filesystem::remove_all(file);
    make();
    auto subject = status();
    // Each bad file is treated like a missing one: the archive still gets a UUID, newly made, and
    // the mirror path built from it lies directly in the status folder. The stored UUID reads as
    // none, because nothing has been saved yet.
    ASSERT_TRUE(subject->repositoryUUID()) << what;
    EXPECT_NE(subject->repositoryUUID(), uuid) << what;
    EXPECT_EQ(std::filesystem::path(*subject->mirrorStatusPath()).parent_path(), mirrors_) << what;
    EXPECT_FALSE(RepositoryStatus::storedUUIDForRepositoryURL(archivePath())) << what;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.plist"));
}

TEST_F(RepositoryStatusTest, DamagedCopiesOfStatusAndMirrorNeverCrash) {
  auto subject = status();
  subject->setLastCaptureDate(PlistDate(seconds(1700000000)));
  subject->save();
  const std::string uuid = *subject->repositoryUUID();
  std::string good = testing::readFile(pathOf(RepositoryStatus::kStatusFileName));
  // With the archive gone from its path, a mirror that still names it is judged by its own bytes,
  // as for an offline volume.
  std::filesystem::rename(archivePath(), folder_.at("offline"));
  const std::string scratch = folder_.at("scratch.varnia");
  std::filesystem::create_directory(scratch);
  testing::forEachDamagedCopy(PlistData(good.begin(), good.end()), 0, {0x41}, [&](const PlistData& bytes) {
    std::string text(bytes.begin(), bytes.end());
    testing::writeFile(scratch + "/status.plist", text);
    auto fromArchive = statusOf(scratch);
    // However the file is damaged, the status ends up with a UUID: the stored one if it can still
    // be read, otherwise a new one.
    EXPECT_TRUE(fromArchive->repositoryUUID());
    auto stored = RepositoryStatus::storedUUIDForRepositoryURL(scratch);
    if (stored) {
      // The text form of a UUID is 32 hexadecimal digits and 4 hyphens; a damaged value of another
      // length must count as none.
      EXPECT_EQ(stored->size(), 36u);
    }
    // Written anew for each damaged copy, because reading a mirror that contradicts its archive
    // deletes it. Either outcome of the read is accepted; only a crash or an exception fails.
    testing::writeFile(mirrorOf(uuid), text);
    if (auto fromMirror = RepositoryStatus::statusFromMirrorPath(mirrorOf(uuid))) fromMirror->displayName();
  });
}

TEST_F(RepositoryStatusTest, WriteFailuresAreLoggedAndLeaveTheOldFileWhole) {
  auto subject = status();
  subject->save();
  const std::string before = testing::readFile(pathOf(RepositoryStatus::kStatusFileName));
  subject->setLogLineIdentifier(std::string("1.2.3"));
  testing::SharedCaptureLogr log;
  {
    // The failure applies only while ScopedFileCalls is in scope, so the checks after the block
    // read the files normally. save() writes the archive's file first, so failing write 1 hits
    // that file and leaves the mirror's alone.
    FaultyFileCalls faulty;
    ScopedFileCalls installed(faulty);
    faulty.failWrite(1, ENOSPC);
    EXPECT_NO_THROW(subject->save());
  }
  // The new contents go to a temporary file that replaces the old one only once complete. The
  // failed write therefore leaves the old bytes in place, and the loop below checks that the
  // temporary file was cleared away.
  EXPECT_EQ(testing::readFile(pathOf(RepositoryStatus::kStatusFileName)), before);
  for (const auto& name : listing()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_NE(log.logger()->text().find("Could not update archive status"), std::string::npos);
  // The log names the file and what the system answered.
  EXPECT_NE(log.logger()->text().find(pathOf(RepositoryStatus::kStatusFileName) + ".tmp-"), std::string::npos)
      << log.logger()->text();
  EXPECT_NE(log.logger()->text().find("(No space left on device)"), std::string::npos);
  // The mirror and the notification still go out.
  const std::string mirror = mirrorOf(*subject->repositoryUUID());
  EXPECT_EQ(readPlist(mirror).at("logLineIdentifier"), PlistValue("1.2.3"));
  // One from the first save and one from this one: the notification is posted even though the
  // archive's own file could not be written.
  EXPECT_EQ(posted_.size(), 2u);

  // The mirror's write failing on a full volume: named with the reason, the old one kept.
  subject->setLogLineIdentifier(std::string("4.5.6"));
  {
    FaultyFileCalls faulty;
    ScopedFileCalls installed(faulty);
    // The second write of a save is the mirror's. Its previous value, "1.2.3", has to survive in
    // the same way.
    faulty.failWrite(2, ENOSPC);
    EXPECT_NO_THROW(subject->save());
  }
  EXPECT_NE(log.logger()->text().find("cannot write status file: " + mirror + " (No space left on device)"),
            std::string::npos)
      << log.logger()->text();
  EXPECT_EQ(readPlist(mirror).at("logLineIdentifier"), PlistValue("1.2.3"));

  // A mirror folder that cannot be made: logged, not raised.
  testing::writeFile(folder_.at("blocked"), "file");
  // "blocked" is a regular file, so no folder can be made beneath it. The archive's file must
  // still receive the change.
  RepositoryStatus::setStatusGroupFolderForTesting(folder_.at("blocked") + "/Status");
  auto blocked = status();
  blocked->setVerifyWarning(true);
  EXPECT_NO_THROW(blocked->save());
  EXPECT_NE(log.logger()->text().find("Could not update mirror status"), std::string::npos);
  EXPECT_TRUE(readPlist(pathOf(RepositoryStatus::kStatusFileName)).at("verifyWarning").boolValue());
}

// A process killed at any moment of a save leaves the old status or the new one, whole.
TEST_F(RepositoryStatusTest, KilledWhileSavingLeavesAWholeStatus) {
#if defined(__SANITIZE_ADDRESS__)
  // A child forked while another thread is inside the sanitizer's allocator can hang;
  // the normal build runs this test.
  GTEST_SKIP() << "crash tests fork the test process";
#endif
  auto subject = status();
  subject->save();
  const std::string uuid = *subject->repositoryUUID();
  // A fixed seed gives the same series of delays on each run, though where in a save the kill
  // falls still depends on scheduling.
  std::mt19937 random(7);
  int interrupted = 0;
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until it is killed. It must not leave this block, or it would go on running
    // the test and its teardown as a second process.
    if (child == 0) {
      ::close(ready[0]);
      auto writer = statusOf(archivePath());
      for (int i = 0;; ++i) {
        // The length follows from the number at the front, so a file mixed from two saves gives
        // itself away: 5 is followed by 5 × 41 = 205 letters, 96 by 3936, and 97 by none.
        writer->setLogLineIdentifier(std::to_string(i) + ":" + std::string(size_t(i % 97) * 41, 'x'));
        writer->save();
        if (i == 0) {
          (void)!::write(ready[1], "r", 1);  // the saves are under way
          ::close(ready[1]);
        }
      }
    }
    ::close(ready[1]);
    char signal = 0;
    // Waits until the child has finished its first save, so that the kill falls among the later
    // ones. If the child ends early, read() returns 0 and the check fails without hanging, since
    // the parent has closed its own writing end.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int ignored = 0;
    ::waitpid(child, &ignored, 0);
    PlistDictionary stored = readPlist(pathOf(RepositoryStatus::kStatusFileName));
    // A missing "repositoryUUID" would mean that the kill had left a partial file.
    ASSERT_EQ(stored["repositoryUUID"], PlistValue(uuid)) << round;
    if (auto identifier = stored["logLineIdentifier"].string()) {
      ++interrupted;
      // stoi stops at the colon, and the number rebuilds the whole identifier the child must have
      // written.
      int i = std::stoi(*identifier);
      EXPECT_EQ(*identifier, std::to_string(i) + ":" + std::string(size_t(i % 97) * 41, 'x')) << round;
    }
    // A kill between the two writes may leave the mirror one save behind. That is accepted,
    // because both files still carry the same UUID and the mirror is therefore kept.
    auto mirror = RepositoryStatus::statusFromMirrorPath(mirrorOf(uuid));
    ASSERT_TRUE(mirror) << round;
  }
  EXPECT_GT(interrupted, 0) << "no round was killed while saving";
}

TEST_F(RepositoryStatusTest, KeyedArchiveRoundTripAndForgedPaths) {
  auto subject = status();
  subject->setLastCaptureDate(PlistDate(seconds(1700000000)));
  subject->setRepositoryFree(12345);
  // Fills the cached volume attributes so that they are part of the archive and can be compared
  // after decoding.
  subject->volumeAttributes();
  subject->save();
  RepositoryStatus::registerForKeyedCoding();
  PlistData archived = KeyedArchiver::archivedData(PlistValue(PlistObjectRef(subject)), true);
  auto decoded = RepositoryStatus::unarchived(archived);
  EXPECT_EQ(decoded->properties(), subject->properties());
  EXPECT_EQ(decoded->repositoryStatusPath(), subject->repositoryStatusPath());
  EXPECT_EQ(decoded->mirrorStatusPath(), subject->mirrorStatusPath());
  // The modification time may lose some precision in the archive, so it is compared to within a
  // millisecond; the other values must match exactly.
  EXPECT_LT(abs(duration_cast<microseconds>(decoded->lastModified() - subject->lastModified()).count()), 1000);
  EXPECT_EQ(decoded->volumeAttributes(), subject->volumeAttributes());
  EXPECT_FALSE(decoded->dirty());

  // Paths that would send a save elsewhere are dropped (the mirror's is worked out again).
  auto withPaths = [&](const std::string& statusPath, const std::string& mirrorPath) {
    // Archives itself under the class name of a real status, so the decoder treats it as one while
    // the test chooses both paths. It leaves out "volAttrs" and "modified", which decoding has to
    // do without.
    class Forged : public PlistObject {
     public:
      Forged(PlistDictionary props, std::string status, std::string mirror)
          : props_(std::move(props)), status_(std::move(status)), mirror_(std::move(mirror)) {}
      std::string className() const override { return "RepositoryStatus"; }
      std::string description() const override { return "forged"; }
      void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeObject(url(status_), "statusURL");
        coder.encodeObject(url(mirror_), "mirrorURL");
        coder.encodeObject(props_, "props");
      }
      static PlistValue url(const std::string& path) {
        // Encodes a file URL under the class name "NSURL" with the text in "NS.relative", the form
        // in which the status decoder is given its paths.
        class URL : public PlistObject {
         public:
          explicit URL(std::string text) : text_(std::move(text)) {}
          std::string className() const override { return "NSURL"; }
          std::string description() const override { return text_; }
          void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(text_, "NS.relative"); }
          std::string text_;
        };
        return PlistObjectRef(std::make_shared<URL>("file://" + path));
      }
      PlistDictionary props_;
      std::string status_, mirror_;
    };
    return RepositoryStatus::unarchived(KeyedArchiver::archivedData(
        PlistValue(PlistObjectRef(std::make_shared<Forged>(subject->properties(), statusPath, mirrorPath)))));
  };
  // The same forging with acceptable paths comes first. It shows that the decoder reads this
  // hand-made form, so the paths lost below are lost for where they point and not for how they are
  // written.
  auto safe = withPaths(pathOf("status.plist"), mirrorOf(*subject->repositoryUUID()));
  EXPECT_EQ(safe->repositoryStatusPath(), pathOf("status.plist"));
  EXPECT_EQ(safe->mirrorStatusPath(), mirrorOf(*subject->repositoryUUID()));
  auto hostile = withPaths(folder_.at("victim"), folder_.at("victim2"));
  // The archive path cannot be worked out again and stays none; the mirror path is computed anew
  // from the UUID in the properties.
  EXPECT_FALSE(hostile->repositoryStatusPath());
  EXPECT_EQ(hostile->mirrorStatusPath(), mirrorOf(*subject->repositoryUUID()));

  testing::forEachDamagedCopy(archived, 0, {0x01, 0x80}, [](const PlistData& damaged) {
    try {
      RepositoryStatus::unarchived(damaged)->displayName();
    } catch (const KLException& e) {
      // Damaged bytes may still decode or may raise one of these two; an exception of another type
      // leaves the loop and fails the test.
      EXPECT_TRUE(e.name() == "Data" || e.name() == "Bug") << e.name() << " " << e.reason();
    }
  });
}

// A privileged process writing for a user makes the missing folders and the mirror that
// user's, and follows no link the user placed on the way.
TEST_F(RepositoryStatusTest, APrivilegedProcessWritesTheMirrorAsTheUserWithoutFollowingTheirLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a privileged process";
  const uid_t user = 65534;
  const gid_t group = 65534;
  const std::string home = folder_.at("home");
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), user, group), 0);
  // The fixture's folder would replace the rule under test, so it is lifted and the user's home is
  // put in its place.
  RepositoryStatus::setStatusGroupFolderForTesting(std::nullopt);
  RepositoryStatus::setUserHomeForTesting(RepositoryStatus::UserHome{home, user, group});
  // TearDown() does not reset the home, and a failing ASSERT returns from the test at once; the
  // destructor restores it on each way out.
  struct Restore {
    ~Restore() { RepositoryStatus::setUserHomeForTesting(std::nullopt); }
  } restore;

  auto subject = status();
  const std::string folder = home + "/.local/share/kavrell/Library/Preferences/Kavrell/Status";
  ASSERT_EQ(subject->mirrorStatusPath(), folder + "/" + *subject->repositoryUUID() + ".plist");
  subject->save();
  // Climbs from the mirror file to the folder just below home and checks the owner of each level,
  // since a single folder left to root would keep the user from changing their own preferences.
  for (std::string path = *subject->mirrorStatusPath(); path != home; path = std::filesystem::path(path).parent_path()) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, user) << path;
    EXPECT_EQ(info.st_gid, group) << path;
  }
  EXPECT_EQ(readPlist(*subject->mirrorStatusPath()), subject->properties());

  // The user replaces a folder on the way by a link to somewhere else.
  std::filesystem::remove_all(home + "/.local");
  const std::string target = folder_.at("target");
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, home + "/.local");
  // Gives the link itself to the user, not its target, so that it looks like one the user made.
  ASSERT_EQ(::lchown((home + "/.local").c_str(), user, group), 0);
  testing::SharedCaptureLogr log;
  subject->setCaptureWarning(true);
  subject->save();
  // The mirror is refused and logged rather than written through the link, while the archive's own
  // file still takes the change.
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_NE(log.logger()->text().find("Could not update mirror status"), std::string::npos);
  EXPECT_TRUE(readPlist(pathOf(RepositoryStatus::kStatusFileName)).at("captureWarning").boolValue());
}

TEST(RepositoryStatusFolder, APrivilegedProcessTakesTheLibraryFromTheUserDatabaseOnly) {
  // Points the data folder somewhere else; a privileged process must not let the environment
  // choose where it writes.
  testing::ScopedEnvironment data("XDG_DATA_HOME", std::string("/tmp/not-the-user"));
  struct passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  // Copies the home path at once, because a later getpwuid() call may overwrite the record it
  // points into.
  const std::string expected = std::string(root->pw_dir) + "/.local/share/kavrell/Library/Preferences/Kavrell/Status";
  // Mixes real and effective ids of 0 and 1000. The user worked for is 0 in each call, so each
  // combination has to lead to the same folder.
  const ProcessCredentials cases[] = {{0, 0, 0, 0, false}, {0, 0, 0, 0, true}, {1000, 0, 1000, 0, true}, {0, 1000, 0, 0, false}};
  for (const auto& credentials : cases) {
    EXPECT_EQ(RepositoryStatus::statusGroupFolderFor(credentials, 0), expected)
        << credentials.realUser << "/" << credentials.effectiveUser;
  }
}

}  // namespace
}  // namespace kavrell
