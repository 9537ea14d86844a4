/*
 * Checks that metadata captured from one item and restored onto another gives the second the same
 * mode, owner, dates, attributes and access list. A typical test captures a live item, sends the
 * record through its byte form, restores it onto a fresh target and captures the target again for
 * comparison. RestoreOwnership is the state passed along with the restores: it picks owners by
 * name or by number and logs a name lookup just once. Some tests pin down order, such as
 * attributes after the change of owner and flags last. Tests skip themselves where root, access
 * lists, attributes or flags they need are lacking.
 */
#include "catalog/metadata/MetadataRestore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/AccessControlListRecord.h"
#include "catalog/metadata/testing/LiveItems.h"
#include "platform/FileFlags.h"
#include "platform/UserDatabase.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Makes a fresh item of the kind the record describes.
void makeFreshItem(const Metadata& record, const std::string& path) {
  if (record.type() == Metadata::kTypeDirectory) {
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
  } else if (record.isSymbolicLink()) {
    ASSERT_EQ(symlink("somewhere", path.c_str()), 0);
  } else {
    writeFile(path, "fresh");
  }
}

// The capture is turned into record bytes and read again, so tests restore what a record can
// carry, not values that lived in memory.
std::shared_ptr<Metadata> recordOf(const std::string& path) { return readRecord(recordBytes(*captureItem(path))); }

void restore(const Metadata& record, const std::string& path, RestoreOwnership& ownership) {
  auto item = WBFileInfo::infoForPath(path);
  restoreAttributesForObject(record, *item, nullptr, ownership);
}

// The same as a restore by descriptor makes it: the entry of the item's open folder.
void restoreInFolder(const Metadata& record, const std::string& path, RestoreOwnership& ownership) {
  // The path must hold a slash after a folder name: "/tmp/r/t" is split into the folder "/tmp/r",
  // which is opened, and the entry "t".
  const size_t slash = path.rfind('/');
  const int folder = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // EXPECT and not ASSERT, so that a failure still reaches the close below and leaves no
  // descriptor open.
  EXPECT_TRUE(restoreAttributesAt(record, folder, path.substr(slash + 1), path, nullptr, ownership));
  close(folder);
}

// Both ways of restoring, for the tests that hold for each.
const std::vector<std::pair<const char*, void (*)(const Metadata&, const std::string&, RestoreOwnership&)>> kWays = {
    {"by path", restore},
    {"in the open folder", restoreInFolder},
};

TEST(MetadataRestore, RecordsAppliedToFreshItemsGiveThemTheOriginalsMetadata) {
  LiveItems items;
  TemporaryFolder targets("restored");
  RestoreOwnership ownership(true);
  for (const auto& [way, restoreWay] : kWays) {
    for (const auto& name : LiveItems::names()) {
      SCOPED_TRACE(std::string(way) + ": " + name);
      auto record = recordOf(items.at(name));
      // Both ways put their items into one folder, so the way is part of the name; otherwise the
      // second way would meet the items of the first.
      const std::string target = targets.at(std::string(way) + " " + name);
      makeFreshItem(*record, target);
      const bool link = record->isSymbolicLink();
      if (!link && items.attributesSupported()) {
        // Planted to be removed: the expected set below does not hold it, whether or not the
        // record has user. attributes. Linux refuses user. attributes on symbolic links, hence the
        // exception for links.
        ASSERT_EQ(setExtendedAttribute(target, "user.stale", bytesOf("x")), 0);
      }
      if (!link && isRoot()) {
        ASSERT_EQ(setExtendedAttribute(target, "trusted.kept", bytesOf("t")), 0);
      }

      restoreWay(*record, target, ownership);

      auto restored = captureItem(target);
      EXPECT_EQ(restored->type(), record->type());
      if (!link) {
        EXPECT_EQ(restored->accessMode(), record->accessMode());
      }
      // Giving an item to another user takes root, so owners are compared only then.
      if (isRoot()) {
        EXPECT_EQ(restored->userID(), record->userID());
        EXPECT_EQ(restored->groupID(), record->groupID());
      }
      EXPECT_EQ(restored->contentModDateTime(), record->contentModDateTime());
      // The record's attributes, and of the others only those of a namespace it did not hold.
      auto expected = attributesOf(*record);
      // This relies on no live item having trusted. attributes of its own, for then trusted.kept
      // would be removed with that namespace.
      if (!link && isRoot()) expected["trusted.kept"] = bytesOf("t");
      EXPECT_EQ(attributesOnDisk(target), expected);
      ASSERT_EQ(restored->acl() != nullptr, record->acl() != nullptr);
      if (record->acl()) {
        EXPECT_TRUE(restored->acl()->isEqual(*record->acl()));
        EXPECT_EQ(accessListText(target), accessListText(items.at(name)));
      }
    }
  }
}

TEST(MetadataRestore, AccessListOfTheItemIsRemovedWhenTheRecordHasNone) {
  LiveItems items;
  if (!items.aclSupported()) GTEST_SKIP() << "no access control lists here";
  auto record = recordOf(items.at("mode0640"));
  TemporaryFolder targets("restored");
  for (const auto& [way, restoreWay] : kWays) {
    SCOPED_TRACE(way);
    const std::string target = targets.at(way);
    writeFile(target, "x");
    // With an access list the group bits of the mode show the mask, so chmod alone would leave the
    // entry for 54321 in place. The restore has to remove the list itself and end at 0640, not at
    // the 0777 this list gives.
    ASSERT_EQ(setAccessList(target, ACL_TYPE_ACCESS, "u::rwx,u:54321:rwx,g::rwx,m::rwx,o::rwx"), 0);
    RestoreOwnership ownership(false);
    restoreWay(*record, target, ownership);
    EXPECT_EQ(accessListText(target), "");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST(MetadataRestore, AttributesAreRemovedOnlyInNamespacesTheRecordHolds) {
  LiveItems items;
  if (!items.attributesSupported() || !items.aclSupported()) GTEST_SKIP() << "no attributes or lists here";
  if (!isRoot()) GTEST_SKIP() << "trusted. and security. attributes need root";
  // user. attributes go in each case, even with nothing recorded; trusted. and security. ones go
  // only when the record has one of that namespace. For "user and trusted" the folder ends with
  // user.a and trusted.a as "new" and security.kept as "v".
  struct Case {
    const char* what;
    std::vector<std::string> recorded;
    std::vector<std::string> left;  // besides the recorded ones
  } cases[] = {
      {"user only", {"user.a"}, {"trusted.kept", "security.kept"}},
      {"user and trusted", {"user.a", "trusted.a"}, {"security.kept"}},
      {"all three", {"user.a", "trusted.a", "security.a"}, {}},
      {"none", {}, {"trusted.kept", "security.kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder targets("restored");
    // A folder is needed because Linux keeps default access lists on folders alone.
    const std::string folder = targets.at("d");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(setAccessList(folder, ACL_TYPE_ACCESS, "u::rwx,u:54321:r-x,g::r-x,m::r-x,o::r-x"), 0);
    ASSERT_EQ(setAccessList(folder, ACL_TYPE_DEFAULT, "u::rwx,g::r-x,o::---"), 0);
    for (const char* name : {"user.stale", "trusted.kept", "security.kept"}) {
      ASSERT_EQ(setExtendedAttribute(folder, name, bytesOf("v")), 0) << name;
    }
    Metadata record;
    record.setType(Metadata::kTypeDirectory);
    Metadata::AttributeArray attributes;
    std::map<std::string, std::vector<uint8_t>> expected;
    for (const auto& name : c.recorded) {
      attributes.push_back(std::make_shared<ExtendedAttribute>(name, bytesOf("new")));
      expected[name] = bytesOf("new");
    }
    for (const auto& name : c.left) expected[name] = bytesOf("v");
    record.setExtendedAttributes(attributes);

    restoreExtendedAttributesPath(record, folder);
    // The default list (recorded as an attribute, absent here) goes; the access list,
    // which travels apart, stays.
    EXPECT_EQ(attributesOnDisk(folder), expected);
    // Linux stores the access list itself as an attribute in the system. namespace, so clearing
    // attributes could take it along; the named entry must still be there.
    EXPECT_NE(accessListText(folder).find("user:54321:r-x"), std::string::npos);
  }
}

// Linux drops security.capability when a file changes owner. The restore therefore has to change
// the owner first and set the attribute afterwards; the other order would end with the right owner
// and no capability.
TEST(MetadataRestore, CapabilitiesSurviveTheChangeOfOwner) {
  if (!isRoot()) GTEST_SKIP() << "owners and capabilities need root";
  LiveItems items;
  const std::string source = items.at("hundredk");  // owned by kOtherOwner
  // Version 2 capabilities: effective, permitted CAP_NET_BIND_SERVICE.
  const std::vector<uint8_t> capability = {0x01, 0, 0, 0x02, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (int err = setExtendedAttribute(source, "security.capability", capability)) {
    GTEST_SKIP() << "file capabilities cannot be set here (errno " << err << ")";
  }
  std::vector<uint8_t> sourceValue;
  ASSERT_EQ(getExtendedAttribute(source, "security.capability", sourceValue), 0);
  auto record = recordOf(source);
  // Without this attribute in the record the test would prove nothing about the order.
  ASSERT_TRUE(record->extendedAttributeNamed("security.capability"));

  TemporaryFolder targets("restored");
  const std::string target = targets.at("t");
  writeFile(target, "fresh");  // owned by root: the restore changes its owner
  RestoreOwnership ownership(false);
  restore(*record, target, ownership);

  struct stat st;
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherOwner);
  std::vector<uint8_t> value;
  ASSERT_EQ(getExtendedAttribute(target, "security.capability", value), 0) << "cleared by the change of owner";
  EXPECT_EQ(value, sourceValue);
}

// An immutable file refuses changes to its mode, owner, dates, attributes and access list. Setting
// the flag any earlier would make later steps fail, which the comparisons and the search for
// "Caution" in the log are there to show.
TEST(MetadataRestore, ImmutableFlagComesAfterEverythingElse) {
  if (!isRoot()) GTEST_SKIP() << "the immutable flag needs root";
  LiveItems items;
  if (!items.attributesSupported()) GTEST_SKIP() << "no user extended attributes here";
  const std::string source = items.at("attrs");
  if (writeFileFlags(source, kSFImmutable | kUFNoDump) != 0) GTEST_SKIP() << "no inode flags here";
  auto record = recordOf(source);
  // Cleared before the ASSERT below can leave the test, because an immutable file cannot be
  // deleted.
  writeFileFlags(source, 0);
  ASSERT_EQ(record->fileFlags(), kSFImmutable | kUFNoDump);

  TemporaryFolder targets("restored");
  const std::string target = targets.at("t");
  writeFile(target, "fresh");
  // Gives the restore a list to remove, so that this step too must come before the flag.
  ASSERT_EQ(setAccessList(target, ACL_TYPE_ACCESS, "u::rwx,u:54321:rwx,g::rwx,m::rwx,o::rwx"), 0);
  SharedCaptureLogr log;
  RestoreOwnership ownership(false);
  restore(*record, target, ownership);
  auto restored = captureItem(target);
  // The capture above is taken while the flag is set; the flag is then cleared before the first
  // check so that the temporary folder can be deleted.
  writeFileFlags(target, 0);

  EXPECT_EQ(restored->fileFlags(), kSFImmutable | kUFNoDump);
  EXPECT_EQ(attributesOf(*restored), attributesOf(*record));
  EXPECT_EQ(restored->accessMode(), record->accessMode());
  EXPECT_EQ(restored->userID(), record->userID());
  EXPECT_EQ(restored->contentModDateTime(), record->contentModDateTime());
  EXPECT_FALSE(restored->acl());
  EXPECT_EQ(log.logger()->text().find("Caution"), std::string::npos) << log.logger()->text();
}

TEST(MetadataRestore, FlagsThatCannotBeSetAreLoggedByName) {
  LiveItems items;
  auto record = recordOf(items.at("link"));
  record->setFileFlags(kSFImmutable | 0x8000);  // links keep no flags; hidden is not kept at all
  TemporaryFolder targets("restored");
  const std::string target = targets.at("t");
  ASSERT_EQ(symlink("somewhere", target.c_str()), 0);
  SharedCaptureLogr log;
  RestoreOwnership ownership(false);
  restore(*record, target, ownership);
  const std::string text = log.logger()->text();
  EXPECT_NE(text.find("failed to set/clear file flags: SF_IMMUTABLE "), std::string::npos) << text;
  EXPECT_NE(text.find("unable to set BSD flags"), std::string::npos) << text;
}

// Runs the restore in a child that has given up root for `user`, member of `group`;
// answers what the item looks like afterwards, or nothing when the restore raised.
struct Outcome {
  // A raise is reported here, with owner and group still filled in. An empty optional means that
  // the child could not be set up or ended without a full answer.
  bool raised;
  uint32_t owner, group;
};
std::optional<Outcome> restoreAsUser(const Metadata& record, const std::string& path, uid_t user, gid_t group) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return std::nullopt;
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    // The order matters: groups are set while still root, since after setresuid the process may no
    // longer change them. Setting real, effective and saved ids leaves no way back to root.
    gid_t groups[] = {group};
    Outcome outcome{false, 0, 0};
    if (setgroups(1, groups) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0) _exit(2);
    try {
      RestoreOwnership ownership(false);
      restore(record, path, ownership);
    } catch (const KLException&) {
      outcome.raised = true;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) _exit(3);
    outcome.owner = st.st_uid;
    outcome.group = st.st_gid;
    // _exit skips the exit handlers and destructors inherited from the test process, so the child
    // does not clean up what the parent still uses.
    _exit(write(pipeFds[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 4);
  }
  // With its own write end closed the parent sees end of file when the child exits without
  // writing; otherwise the read would wait forever.
  close(pipeFds[1]);
  Outcome outcome{};
  bool got = read(pipeFds[0], &outcome, sizeof outcome) == sizeof outcome;
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return outcome;
}

TEST(MetadataRestore, OrdinaryUserSetsTheGroupOfItsOwnItemsOnly) {
  if (!isRoot()) GTEST_SKIP() << "needs root to become another user";
  const uid_t user = 65534;
  TemporaryFolder targets("restored");
  chmod(targets.path().c_str(), 0777);
  Metadata record;
  record.setType(Metadata::kTypeRegular);
  record.setUserID(0);
  record.setGroupID(kOtherGroup);
  record.setAccessMode(0640);

  // Its own item: the group changes, the owner stays.
  const std::string own = targets.at("own");
  writeFile(own, "x");
  ASSERT_EQ(chown(own.c_str(), user, 65534), 0);
  auto outcome = restoreAsUser(record, own, user, kOtherGroup);
  ASSERT_TRUE(outcome);
  // The record asks for user 0, which an ordinary user cannot give; that refusal alone must not
  // raise.
  EXPECT_FALSE(outcome->raised);
  EXPECT_EQ(outcome->owner, user);
  EXPECT_EQ(outcome->group, kOtherGroup);

  // Another user's item: neither changes, and the permission bits cannot be set.
  const std::string other = targets.at("other");
  writeFile(other, "x");
  ASSERT_EQ(chown(other.c_str(), 0, 0), 0);
  outcome = restoreAsUser(record, other, user, kOtherGroup);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->raised);
  EXPECT_EQ(outcome->owner, 0u);
  EXPECT_EQ(outcome->group, 0u);
}

TEST(MetadataRestore, OwnersByName) {
  std::string otherUser, otherGroup;
  ASSERT_EQ(UserDatabase::userNameForID(kOtherOwner, otherUser), 0);
  ASSERT_EQ(UserDatabase::groupNameForID(kOtherGroup, otherGroup), 0);
  // The expected lines spell UID 1 and GID 1, so they hold while kOtherOwner and kOtherGroup are
  // both 1. 4242 and 4343 are the record's own numbers, the result when a stored name is not used
  // or not found.
  struct Case {
    const char* what;
    bool byName;
    std::optional<std::string> user, group;  // stored names
    uint32_t expectedUser, expectedGroup;
    std::vector<std::string> lines;  // logged once, on the first lookup only
  } cases[] = {
      {"known names with other numbers", true, otherUser, otherGroup, kOtherOwner, kOtherGroup,
       {"Restored items owned by user '" + otherUser + "' now have UID 1, original UID was 4242",
        "Restored items owned by group '" + otherGroup + "' now have GID 1, original GID was 4343"}},
      {"names that do not exist", true, std::string("kavrell-gone"), std::string("kavrell-gone-group"), 4242, 4343,
       {"User 'kavrell-gone' does not exist; restored items will belong to their original UID (4242)",
        "Group 'kavrell-gone-group' does not exist; restored items will belong to their original GID (4343)"}},
      {"by number", false, otherUser, otherGroup, 4242, 4343, {}},
      {"names capture could not find", true, std::string("<unknown>"), std::string("<unknown>"), 4242, 4343, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Metadata record;
    record.setUserID(4242);
    record.setGroupID(4343);
    record.setUserName(c.user);
    record.setGroupName(c.group);
    SharedCaptureLogr log;
    RestoreOwnership ownership(c.byName);
    // The second round must give the same ids without logging again. The ownership object is new
    // for each case, so its first lookup is logged afresh.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ownership.userID(record), c.expectedUser);
      EXPECT_EQ(ownership.groupID(record), c.expectedGroup);
    }
    const std::string text = log.logger()->text();
    for (const auto& line : c.lines) EXPECT_EQ(occurrences(text, line), 1u) << line << "\n" << text;
    if (c.lines.empty()) {
      EXPECT_EQ(text.find("Caution"), std::string::npos) << text;
    }
  }
  // A record without stored names keeps its numbers (the names come from them).
  Metadata unnamed;
  unnamed.setUserID(0);
  unnamed.setGroupID(kOtherGroup);
  RestoreOwnership ownership(true);
  EXPECT_EQ(ownership.userID(unnamed), 0u);
  EXPECT_EQ(ownership.groupID(unnamed), kOtherGroup);
}

TEST(MetadataRestore, ItemThatVanishedRaisesAndAttributeProblemsAreLogged) {
  LiveItems items;
  auto record = recordOf(items.at("attrs"));
  TemporaryFolder targets("restored");
  const std::string target = targets.at("t");
  writeFile(target, "fresh");
  auto item = WBFileInfo::infoForPath(target);
  // The item information was read while the file existed, so the restore starts with an object
  // whose path is gone.
  ASSERT_EQ(unlink(target.c_str()), 0);
  SharedCaptureLogr log;
  RestoreOwnership ownership(false);
  auto failure = raised([&] { restoreAttributesForObject(*record, *item, nullptr, ownership); });
  EXPECT_EQ(failure.name(), "IO");
  if (items.attributesSupported()) {
    EXPECT_NE(log.logger()->text().find("unable to set extended attribute"), std::string::npos)
        << log.logger()->text();
  }
}

}  // namespace
}  // namespace kavrell
