/*
 * Exercises the file information classes against real items in a temporary folder: the object a
 * path yields, attributes read, kept and written back, access control lists, link text, and
 * delete, move, copy and swap. Many tests build an item with plain system calls, ask WBFileInfo
 * for an object, then change the disk behind that object to tell kept values from fresh ones.
 * Error cases catch KLException and compare its reason, errno or details, with ADD_FAILURE after
 * the call to catch a missing throw. The last three tests need no item on disk.
 */
#include "foundation/WBFileInfo.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/KLException.h"
#include "foundation/WBDirectory.h"
#include "foundation/testing/TestSupport.h"
#include "platform/ExtendedAttributes.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// The kind is that of the item itself, not of what a link leads to: the link to a folder is
// expected as kVLnk, and asDirectory() on it as null. A missing item still yields an object, with
// kVNon and exists() false, and so does a path that runs through a regular file.
TEST(WBFileInfoFactory, AnswersTheKindOnDisk) {
  TemporaryFolder dir("wbinfo");
  writeFile(dir.at("file"), "abc");
  mkdir(dir.at("folder").c_str(), 0755);
  symlink("nowhere", dir.at("dangling").c_str());
  symlink(dir.at("folder").c_str(), dir.at("folderlink").c_str());
  mkfifo(dir.at("fifo").c_str(), 0644);
  struct Case {
    std::string name;
    int32_t type;
    bool exists;
  } cases[] = {
      {"file", kVReg, true},          {"folder", kVDir, true},   {"dangling", kVLnk, true},
      {"folderlink", kVLnk, true},    {"fifo", kVFifo, true},    {"missing", kVNon, false},
      {"file/below-a-file", kVNon, false},  // ENOTDIR
  };
  for (const auto& c : cases) {
    auto info = WBFileInfo::infoForPath(dir.at(c.name));
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->type(), c.type) << c.name;
    EXPECT_EQ(info->exists(), c.exists) << c.name;
    EXPECT_EQ(bool(info->asDirectory()), c.type == kVDir) << c.name;
    EXPECT_EQ(bool(info->asSymbolicLink()), c.type == kVLnk) << c.name;
    // Links answer to asRegularFile() as well, so code that wants plain files only has to look at
    // type() too.
    EXPECT_EQ(bool(info->asRegularFile()), c.type == kVReg || c.type == kVLnk) << c.name;
  }
  EXPECT_TRUE(WBRegularFile::regularInfoForPathObject(WBPath::pathWithPath(dir.at("file"))));
  // Nothing at the path gives null, while an item of the wrong kind raises.
  EXPECT_FALSE(WBRegularFile::regularInfoForPathObject(WBPath::pathWithPath(dir.at("missing"))));
  try {
    WBRegularFile::regularInfoForPathObject(WBPath::pathWithPath(dir.at("folder")));
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "expected regular file");
  }
  // With std::nullopt as the second argument, the wrong kind gives null instead of the raise.
  EXPECT_FALSE(WBRegularFile::regularInfoForPathObject(WBPath::pathWithPath(dir.at("folder")), std::nullopt));
}

TEST(WBFileInfoFactory, ProbeFailureRaises) {
  // A component of 300 characters exceeds the 255 bytes Linux allows in a name, so the probe fails
  // with ENAMETOOLONG. Unlike the missing item and ENOTDIR cases above, this is not taken as a
  // nonexistent item and has to raise.
  std::string tooLong = "/tmp/" + std::string(300, 'x');
  try {
    WBFileInfo::infoForPath(tooLong);
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "failed to probe object vtype");
    EXPECT_EQ(posixErr(e), ENAMETOOLONG);
  }
}

TEST(WBFileInfoFactory, ReevaluateType) {
  TemporaryFolder dir("wbinfo");
  writeFile(dir.at("item"), "x");
  auto info = WBFileInfo::infoForPath(dir.at("item"));
  // The kind on disk has not changed, so the same object comes back, and comparing pointers tells
  // a caller whether the kind changed.
  EXPECT_EQ(info->reevaluateType(), info);
  unlink(dir.at("item").c_str());
  mkdir(dir.at("item").c_str(), 0755);
  auto changed = info->reevaluateType();
  EXPECT_NE(changed, info);
  EXPECT_TRUE(changed->asDirectory());
  rmdir(dir.at("item").c_str());
  auto gone = changed->reevaluateType();
  EXPECT_FALSE(gone->exists());
  EXPECT_EQ(gone->reevaluateType(), gone);  // a nonexistent item stays the same object
  // info was made for a regular file and the new object for a nonexistent item, yet they count as
  // equal: a different kind alone does not make two infos for one path unequal.
  EXPECT_TRUE(info->isEqual(*WBFileInfo::infoForPath(dir.at("item"))));
}

TEST(WBFileInfoAttributes, RecordMatchesTheItem) {
  TemporaryFolder dir("wbinfo");
  writeFile(dir.at("file"), std::string(5000, 'a'));
  // Sets the mode exactly, whatever umask was in force when the file was written.
  chmod(dir.at("file").c_str(), 0640);
  link(dir.at("file").c_str(), dir.at("hard").c_str());
  struct stat st;
  ASSERT_EQ(lstat(dir.at("file").c_str(), &st), 0);
  auto file = WBRegularFile::regularInfoForPathObject(WBPath::pathWithPath(dir.at("file")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->logicalSize(), 5000u);
  EXPECT_EQ(file->dataLength(), 5000u);
  // st_blocks counts units of 512 bytes on Linux whatever the block size of the file system, so
  // this is the allocated space and need not equal the 5000 bytes of data.
  EXPECT_EQ(file->physicalSize(), uint64_t(st.st_blocks) * 512);
  EXPECT_EQ(file->access(), 0640);
  EXPECT_EQ(file->ownerID(), st.st_uid);
  EXPECT_EQ(file->groupID(), st.st_gid);
  EXPECT_EQ(file->localIdentifier(), st.st_ino);
  EXPECT_EQ(file->deviceID(), st.st_dev);
  EXPECT_EQ(file->linkCount(), 2u);
  EXPECT_TRUE(file->isHardLink());
  EXPECT_EQ(file->modifiedTimeSpec().tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(file->modifiedTimeSpec().tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_TRUE(file->modifiedDate().has_value());
  EXPECT_TRUE(file->effectiveAccess() & R_OK);
  EXPECT_FALSE(file->isHidden());
  EXPECT_TRUE(WBFileInfo::infoForPath(dir.path() + "/.")->isDirectory());
  EXPECT_EQ(file->volumeIdentifier(), std::optional<uint64_t>(st.st_dev));

  // The record is kept until flushed.
  chmod(dir.at("file").c_str(), 0600);
  EXPECT_EQ(file->access(), 0640);
  file->flushAttributes();
  EXPECT_EQ(file->access(), 0600);

  // Reading attributes of an item gone since the probe raises.
  auto late = WBFileInfo::infoForPath(dir.at("hard"));
  // late knows its kind but has read no attributes yet, so the unlink falls between the probe and
  // the first read. The inode lives on under the name "file", but this name is gone, hence ENOENT.
  unlink(dir.at("hard").c_str());
  try {
    late->access();
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "failed to get attributes");
    EXPECT_EQ(posixErr(e), ENOENT);
    auto type = e.details().find("Type");
    ASSERT_NE(type, e.details().end());
    EXPECT_EQ(*type->second.string(), "regular file");
  }
}

TEST(WBFileInfoAttributes, WritesBackOnlyMarkedAttributes) {
  TemporaryFolder dir("wbinfo");
  writeFile(dir.at("file"), "x");
  chmod(dir.at("file").c_str(), 0644);
  auto file = WBFileInfo::infoForPath(dir.at("file"));
  timespec when{1234567890, 500};
  // Sets kAttrModified in modifiedMask; setModifiedAttributes() writes what is marked and then
  // clears the mask. The 500 nanoseconds show that the fraction of a second is written too.
  file->setModifiedTimeSpec(when);
  // A change on disk that must survive: only the modification time is written.
  chmod(dir.at("file").c_str(), 0600);
  EXPECT_EQ(file->attrs()->modifiedMask, uint32_t(kAttrModified));
  file->setModifiedAttributes();
  EXPECT_EQ(file->attrs()->modifiedMask, 0u);
  struct stat st;
  stat(dir.at("file").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
  // Had the whole record been written, the mode could have gone back to 0644.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  file->setModifiedAttributes();  // writes nothing

  file->setAccess(0751);
  file->setCreatedTimeSpec({1, 0});  // Linux cannot set it; accepted
  file->setModifiedAttributes();
  stat(dir.at("file").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A failed write raises with the mask and keeps the marks.
  file->setAccess(0700);
  unlink(dir.at("file").c_str());
  try {
    file->setModifiedAttributes();
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "unable to set attributes");
    EXPECT_EQ(posixErr(e), ENOENT);
    EXPECT_NE(e.details().find("attributeSet"), e.details().end());
  }
  // Only a successful write clears the mask, so the mode change is still pending after the
  // failure.
  EXPECT_EQ(file->attrs()->modifiedMask, uint32_t(kAttrAccess));
}

TEST(WBFileInfoAttributes, AccessControlList) {
  TemporaryFolder dir("wbinfo");
  writeFile(dir.at("file"), "x");
  // A list with a named user is valid only with a mask entry (m::). User 12345 need not exist,
  // since the list stores the number.
  acl_t acl = acl_from_text("u::rw-,u:12345:r--,g::r--,m::r--,o::---");
  ASSERT_TRUE(acl);
  int set = acl_set_file(dir.at("file").c_str(), ACL_TYPE_ACCESS, acl);
  // Freed before the skip below, which leaves the test at once.
  acl_free(acl);
  if (set != 0) GTEST_SKIP() << "no access control lists on this file system";
  auto file = WBFileInfo::infoForPath(dir.at("file"));
  auto list = file->acl();
  ASSERT_TRUE(list);
  EXPECT_NE(list->text().find("12345"), std::string::npos);
  EXPECT_EQ(file->acl(), list);  // kept

  // While the list has a mask entry, the group bits of chmod change that mask and leave the named
  // user in place. Removing the user takes a new list with base entries only, built from the mode.
  chmod(dir.at("file").c_str(), 0600);  // keeps the named entry
  acl_t base = acl_from_mode(0600);
  acl_set_file(dir.at("file").c_str(), ACL_TYPE_ACCESS, base);
  acl_free(base);
  // The file has only base entries by now, but the old list is answered until the flush. After it,
  // owner, group and other entries alone count as no list.
  EXPECT_TRUE(file->acl());
  file->flushAttributes();
  EXPECT_FALSE(file->acl());

  symlink("file", dir.at("link").c_str());
  EXPECT_FALSE(WBFileInfo::infoForPath(dir.at("link"))->acl());
}

TEST(WBFileInfoLinks, ContentsReadAndWritten) {
  TemporaryFolder dir("wbinfo");
  // Link text is a run of bytes in no particular encoding: 0xff never occurs in valid UTF-8, and a
  // newline is legal in a target. All 12 bytes have to come back unchanged, and dataLength()
  // reports the same 12.
  std::string odd = std::string("target\xff\nname");
  symlink(odd.c_str(), dir.at("link").c_str());
  auto link = WBFileInfo::infoForPath(dir.at("link"))->asSymbolicLink();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->contents(), odd);
  // The text keeps no buffer of the longest path: a folder holds thousands of links.
  EXPECT_LT(link->contents().capacity(), size_t(64));
  EXPECT_EQ(link->dataLength(), odd.size());
  EXPECT_EQ(link->logTypeDescription(), "link");
  link->setContents("other");
  // readlink writes no terminating null, so the zeroed buffer has to supply it for the string
  // comparison.
  char text[32] = {};
  readlink(dir.at("link").c_str(), text, sizeof text);
  EXPECT_STREQ(text, "other");

  // A fresh object whose text has not been asked for, so contents() has to go to the disk after
  // the unlink.
  auto gone = WBFileInfo::infoForPath(dir.at("link"))->asSymbolicLink();
  unlink(dir.at("link").c_str());
  try {
    gone->contents();
    ADD_FAILURE();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "cannot read content of symbolic link");
  }
  // makeForType takes the kind as given, with no item at the path. The parent folder is missing
  // too, so no link can be created there and setContents() has to raise.
  auto blocked = WBFileInfo::makeForType(kVLnk, WBPath::pathWithPath(dir.at("missing-folder/link")))->asSymbolicLink();
  EXPECT_THROW(blocked->setContents("x"), KLException);
}

TEST(WBFileInfoOperations, DeleteAnswersNonexistent) {
  TemporaryFolder dir("wbinfo");
  mkdir(dir.at("parent").c_str(), 0755);
  mkdir(dir.at("parent/child").c_str(), 0755);
  writeFile(dir.at("parent/file"), "x");
  auto parent = WBDirectory::directoryWithPath(dir.at("parent"));
  auto child = parent->subdirectoryMatchingName("child");
  ASSERT_TRUE(child);
  // The info answered stands for an item that is gone. Its attribute readers give neutral values
  // (0 links, no date, a null record) where an ordinary info whose item has vanished would raise.
  auto deletedFolder = child->deleteFile();
  EXPECT_FALSE(deletedFolder->exists());
  EXPECT_EQ(deletedFolder->deviceID(), parent->deviceID());  // the living folder's parent
  EXPECT_EQ(deletedFolder->linkCount(), 0u);
  EXPECT_FALSE(deletedFolder->modifiedDate());
  EXPECT_EQ(deletedFolder->attrs(), nullptr);

  auto deletedFile = WBFileInfo::infoForPath(dir.at("parent/file"))->deleteFile();
  EXPECT_FALSE(deletedFile->exists());
  // child was reached through the parent object, this file by its path alone, and here the
  // expected device is 0.
  EXPECT_EQ(deletedFile->deviceID(), 0u);
}

TEST(WBFileInfoOperations, MoveCopySwap) {
  TemporaryFolder dir("wbinfo");
  writeFile(dir.at("a"), "A");
  writeFile(dir.at("b"), "B");
  auto a = WBFileInfo::infoForPath(dir.at("a"));
  // A bare name lands beside the original, in the same folder. The copy is a separate object,
  // whereas moveTo() below changes the path of a itself.
  auto copy = a->copyTo("a-copy", false);
  EXPECT_TRUE(copy->isRegularFile());
  EXPECT_EQ(copy->path(), dir.at("a-copy"));
  a->moveTo("moved", false);
  EXPECT_EQ(a->path(), dir.at("moved"));
  auto b = WBFileInfo::infoForPath(dir.at("b"));
  // The files trade places: a holds "A" at "moved", so after the swap "A" is read from "b", and
  // the info returned carries that path.
  auto swapped = a->swapWith(*b);
  EXPECT_EQ(swapped->path(), dir.at("b"));
  std::ifstream in(dir.at("b"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "A");
}

TEST(WBFileInfoOperations, VolumeRelativePathFallsBackWithStackTrace) {
  SharedCaptureLogr shared;
  // Nothing exists at this path, so no relative path can be worked out, and the full path is
  // answered along with a log line.
  auto missing = WBNonexistentFile::make(WBPath::pathWithPath("/nowhere/at/all"));
  EXPECT_EQ(missing->volumeRelativePath(), "/nowhere/at/all");
  // If nothing was flushed the text stays empty, and both searches below fail.
  std::string text = shared.logger()->flushed().empty() ? std::string() : shared.logger()->text();
  EXPECT_NE(text.find("-[WBFileInfo volumeRelativePath] can't determine relative path for /nowhere/at/all"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stack trace: volumeRelativePath"), std::string::npos) << text;
}

TEST(WBFileInfoRelease, LongChainReleasesWithoutRecursion) {
  auto parent = WBPath::pathWithPath("/nowhere");
  auto head = WBFileInfo::makeForType(kVReg, WBSubPath::subPath("0", parent));
  auto tail = head;
  for (int i = 1; i < 200000; ++i) {
    auto next = WBFileInfo::makeForType(kVReg, WBSubPath::subPath(std::to_string(i), parent));
    tail->setNext(next);
    tail = next;
  }
  // Dropped first, so that head is the last reference held here and letting it go releases all
  // 200000 links at once.
  tail.reset();
  head.reset();  // would overflow the stack if released recursively
  SUCCEED();
}

// setFileInfo() needs only the kind and path of the object. Three kinds get a text under "Type", a
// fifo gets its number as an integer, and a nonexistent item gets no "Type" entry at all.
TEST(WBFileInfoDetails, ExceptionCarriesItem) {
  struct Case {
    int32_t type;
    const char* typeText;
  } cases[] = {{kVReg, "regular file"}, {kVDir, "directory"}, {kVLnk, "symblic link"}};
  for (const auto& c : cases) {
    auto info = WBFileInfo::makeForType(c.type, WBPath::pathWithPath("/x/name"));
    KLException e("IO", "r");
    e.setFileInfo(*info);
    EXPECT_EQ(*e.details().at("Type").string(), c.typeText);
    EXPECT_EQ(*e.details().at("Name").string(), "name");
    EXPECT_EQ(*e.details().at("Path").string(), "/x/name");
  }
  KLException e("IO", "r");
  e.setFileInfo(*WBNonexistentFile::make(WBPath::pathWithPath("/x")));
  EXPECT_EQ(e.details().find("Type"), e.details().end());
  KLException fifo("IO", "r");
  fifo.setFileInfo(*WBFileInfo::makeForType(kVFifo, WBPath::pathWithPath("/x")));
  EXPECT_EQ(fifo.details().at("Type").intValue(), kVFifo);
}

}  // namespace
}  // namespace kavrell
