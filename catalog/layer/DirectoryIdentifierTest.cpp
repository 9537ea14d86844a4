/*
 * Checks folder identifiers end to end: byte layout, display path, equality and hash, repair of
 * double roots, copying, and naming a folder on a real volume. The tests before the last one build
 * a volume identifier with volumeNamed, combine it with components given as a list or as record
 * bytes, and check what the identifier answers. Records go back in through readDirectory, which
 * makes the kind used for stored data. The last test works on the machine's own file system and so
 * takes its expected values from the volume it finds there.
 */
#include "catalog/layer/DirectoryIdentifier.h"

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hexBytes;
using testing::textBytes;

// One UUID for the volumes made here, so two of them can match as the same volume under different
// names.
constexpr const char* kUUID = "0F3C2A6E-54B1-4C1D-9A7E-1234567890AB";

VolumeIdentifierRef volumeNamed(const std::string& name, uint32_t client = 42) {
  VolumeIdentifier::Fields f;
  f.name = name;
  f.uuid = kUUID;
  f.clientNumber = client;
  return std::make_shared<const VolumeIdentifier>(f);
}

std::shared_ptr<SimpleDirectoryIdentifier> readDirectory(const Bytes& bytes, size_t* left = nullptr) {
  std::shared_ptr<SimpleDirectoryIdentifier> directory;
  size_t remaining =
      testing::readFrom(bytes, [&](ByteStreamReader& r) { directory = std::make_shared<SimpleDirectoryIdentifier>(r); });
  if (left) *left = remaining;
  return directory;
}

std::vector<std::string> components(const DirectoryIdentifier& identifier) {
  std::vector<std::string> all;
  for (uint64_t i = 0; i < identifier.count(); ++i) all.push_back(identifier.componentAtIndex(i));
  return all;
}

TEST(DirectoryIdentifier, ByteFormIsVolumeCountAndComponents) {
  VolumeIdentifierRef volume = volumeNamed("Macintosh HD");
  // The volume part comes from the volume's own writer, so the golden bytes here fix only the
  // layout after it. The cast is needed because assembleContents is not const.
  const Bytes volumeBytes = testing::bytesOf(const_cast<VolumeIdentifier&>(*volume));

  // A volume root: the volume in line, the count 1 and no strings.
  DirectoryIdentifier root(volume);
  EXPECT_EQ(testing::bytesOf(root), concat({volumeBytes, hexBytes("0001")}));
  EXPECT_EQ(root.compositePath(), "000042:Macintosh HD");
  EXPECT_EQ(root.leafComponent(), "Macintosh HD");

  // Count 3 includes the volume name; Users and bob follow, each behind its two-byte length, which
  // makes 14 bytes after the volume part.
  const Bytes golden = concat({volumeBytes, hexBytes("0003 0005"), textBytes("Users"), hexBytes("0003"), textBytes("bob")});
  FileSystemDirectoryIdentifier live(volume, {"Users", "bob"});
  EXPECT_EQ(testing::bytesOf(live), golden);
  EXPECT_GE(live.sizeEstimate(), golden.size());

  // Starts at 99 so that the 0 below must come from the read.
  size_t left = 99;
  auto back = readDirectory(golden, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(components(*back), (std::vector<std::string>{"Macintosh HD", "Users", "bob"}));
  EXPECT_EQ(back->compositePath(), "000042:Macintosh HD:Users/bob");
  EXPECT_EQ(back->leafComponent(), "bob");
  // One side is read back and the other made live: the kind plays no part in equality or hash.
  EXPECT_TRUE(back->isEqual(live));
  EXPECT_EQ(back->hash(), live.hash());
  EXPECT_EQ(testing::bytesOf(*back), golden);
  EXPECT_EQ(DirectoryIdentifier(volumeNamed("V", 0)).compositePath(), "*:V");
  EXPECT_EQ(back->description().rfind("SimpleDirectoryIdentifier.0x", 0), 0u);
}

TEST(DirectoryIdentifier, StoredCountOfZeroStillNamesTheVolume) {
  VolumeIdentifierRef volume = volumeNamed("V");
  auto zero = readDirectory(concat({testing::bytesOf(const_cast<VolumeIdentifier&>(*volume)), hexBytes("0000")}));
  EXPECT_EQ(zero->count(), 0u);
  EXPECT_EQ(zero->componentAtIndex(0), "V");
  EXPECT_EQ(zero->leafComponent(), "V");
  // With no components to mix in, the volume's hash is returned unchanged.
  EXPECT_EQ(zero->hash(), volume->hash());
}

TEST(DirectoryIdentifier, DamagedByteFormIsBadData) {
  VolumeIdentifierRef volume = volumeNamed("V");
  const Bytes volumeBytes = testing::bytesOf(const_cast<VolumeIdentifier&>(*volume));
  const Bytes good = concat({volumeBytes, hexBytes("0003 0001 61 0001 62")});
  // Cuts fall inside the volume part as well as in the count, a string length or a string's text.
  for (size_t length = 0; length < good.size(); ++length)
    testing::expectDataBad([&] { readDirectory(Bytes(good.begin(), good.begin() + long(length))); });
  // A missing component, and a count far beyond what the record holds.
  testing::expectDataBad([&] { readDirectory(concat({volumeBytes, hexBytes("0002 FFFF")})); });
  // The count claims 65534 strings, at least 131068 bytes, while 3 bytes remain, so it is refused
  // before any room is reserved.
  testing::expectDataBad([&] { readDirectory(concat({volumeBytes, hexBytes("FFFF 0001 61")})); });
}

TEST(DirectoryIdentifier, EqualityNeedsTheRecordedVolumeNames) {
  // Same volume by UUID, recorded under two names.
  FileSystemDirectoryIdentifier a(volumeNamed("Data"), {"Users"}), b(volumeNamed("Data 2"), {"Users"});
  EXPECT_TRUE(a.volumeID()->matchesVolumeID(*b.volumeID()));
  // isEqual() also compares component 0, and there Data and Data 2 differ.
  EXPECT_FALSE(a.isEqual(b));
  FileSystemDirectoryIdentifier c(volumeNamed("Data"), {"Users"}), d(volumeNamed("Data"), {"Users", "bob"});
  EXPECT_TRUE(a.isEqual(c));
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_FALSE(a.isEqual(d));
  EXPECT_THROW(a.componentAtIndex(2), KLException);
}

TEST(DirectoryIdentifier, LegacyComponentsAreDecarbonized) {
  VolumeIdentifierRef volume = volumeNamed("V");
  auto legacy = readDirectory(concat({testing::bytesOf(const_cast<VolumeIdentifier&>(*volume)),
                                      hexBytes("0003 0003"), textBytes("a/b"), hexBytes("0002"), textBytes("cd")}));
  legacy->decarbonizeLegacyPathComponents();
  EXPECT_EQ(components(*legacy), (std::vector<std::string>{"V", "a:b", "cd"}));
  MutableDirectoryIdentifier mutableOne(volume, {"a/b"});
  mutableOne.decarbonizeLegacyPathComponents();  // only the stored kind changes
  EXPECT_EQ(mutableOne.componentAtIndex(1), "a/b");
}

TEST(DirectoryIdentifier, DoubleRootsAreRepairedInTheirOwnKind) {
  VolumeIdentifierRef volume = volumeNamed("Vol");
  const std::vector<std::string> problem = {"/", "Users", "bob"};
  std::vector<DirectoryIdentifierRef> kinds = {
      std::make_shared<SimpleDirectoryIdentifier>(volume, problem),
      std::make_shared<FileSystemDirectoryIdentifier>(volume, problem),
      std::make_shared<MutableDirectoryIdentifier>(volume, problem)};
  for (const DirectoryIdentifierRef& identifier : kinds) {
    SCOPED_TRACE(identifier->className());
    EXPECT_TRUE(identifier->doubleRoot());
    // Component 1 is dropped by the identifier's own makeWithProblemIdentifier, which is why the
    // class name has to survive.
    DirectoryIdentifierRef repaired = identifier->repairedDoubleRoot();
    EXPECT_EQ(repaired->className(), identifier->className());
    EXPECT_EQ(repaired->volumeID(), volume);
    EXPECT_EQ(components(*repaired), (std::vector<std::string>{"Vol", "Users", "bob"}));
    EXPECT_FALSE(repaired->doubleRoot());
  }
  DirectoryIdentifierRef fine = std::make_shared<SimpleDirectoryIdentifier>(volume, std::vector<std::string>{"Users"});
  EXPECT_EQ(fine->repairedDoubleRoot(), fine);
}

TEST(DirectoryIdentifier, CopiesOfTheMutableKindAreIndependent) {
  VolumeIdentifierRef volume = volumeNamed("V");
  DirectoryIdentifierRef fixed = std::make_shared<FileSystemDirectoryIdentifier>(volume, std::vector<std::string>{"a"});
  EXPECT_EQ(fixed->copy(), fixed);
  auto editable = std::make_shared<MutableDirectoryIdentifier>(*fixed);
  EXPECT_EQ(editable->volumeID(), volume);
  // Taken before the edits below; its own vector and volume pointer keep both changes out.
  DirectoryIdentifierRef copy = editable->copy();
  editable->mutableSubPathArray().push_back("b");
  editable->setVolumeID(volumeNamed("W"));
  EXPECT_EQ(components(*copy), (std::vector<std::string>{"V", "a"}));
  EXPECT_EQ(components(*editable), (std::vector<std::string>{"W", "a", "b"}));
}

TEST(DirectoryIdentifier, LiveFolderIsNamedBelowItsVolumeRoot) {
  testing::TemporaryFolder folder;
  const std::string deep = folder.at("one/two");
  std::filesystem::create_directories(deep);
  WBVolumeInfoRef volume = WBVolumeInfo::volumeInfoForPath(deep);

  FileSystemDirectoryIdentifier identifier(*WBPath::pathWithPath(deep), 5, 9);
  std::vector<std::string> expected = {volume->name()};
  // Strips the mount point and the slash after it: 1 character for "/", but 11 for a volume at
  // "/Volumes/X".
  std::string relative = deep.substr(volume->path() == "/" ? 1 : volume->path().size() + 1);
  // Splits the path on its own, without the code under test. For "one/two" start goes 0, 4, 8;
  // min() turns npos into the end of the text.
  for (size_t start = 0; start <= relative.size();) {
    size_t end = std::min(relative.find('/', start), relative.size());
    expected.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(components(identifier), expected);
  EXPECT_EQ(identifier.volumeID()->sessionNumber(), 5u);
  EXPECT_EQ(identifier.volumeID()->clientSerialNumber(), 9u);
  EXPECT_EQ(identifier.leafComponent(), "two");

  FileSystemDirectoryIdentifier root(*WBPath::pathWithPath(volume->path()), *volume, nullptr, 5, 9);
  EXPECT_EQ(root.count(), 1u);
  EXPECT_EQ(root.leafComponent(), volume->name());

  // A folder of another volume would be recorded under a wrong name: refused.
  for (const WBVolumeInfoRef& other : WBVolumeInfo::browsableVolumes()) {
    // A volume at "/" is passed over because an absolute path lies below it by its text and might
    // not be refused.
    if (other->isEqual(*volume) || other->path() == "/") continue;
    EXPECT_THROW(FileSystemDirectoryIdentifier(*WBPath::pathWithPath(deep), *other, nullptr, 5, 9), KLException)
        << other->path();
    // One other volume is enough; on a machine without one, this loop checks nothing.
    break;
  }
}

}  // namespace
}  // namespace kavrell
