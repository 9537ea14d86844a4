// The container layout and life on a real folder: slice folder names, creating,
// checking and destroying a container.
#include "stacks/StackContainer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"
#include "stacks/StackURLContainer.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
namespace fs = std::filesystem;

// Both identifiers are the defaults of container(), so a test gets a foreign container just by
// passing another value for one of them.
constexpr const char* kStack = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
constexpr const char* kArchive = "11111111-2222-3333-4444-555555555555";

// Session 0 is the answer for a refused name, so "slice_0" cannot be told from a malformed one.
// The cases fix the rules: the prefix matches in either case, zero padding is optional, one
// scribble suffix may follow, and nothing else may. The largest session accepted is 4294967293;
// 4294967294 and numbers too long for 32 bits are refused instead of being wrapped or cut.
TEST(StackContainerNames, SliceFolderNamesParse) {
  struct Case {
    const char* name;
    uint32_t session;
    bool scribble;
  } cases[] = {{"slice_000007", 7, false},      {"slice_7", 7, false},
               {"SLICE_000007", 7, false},      {"slice_000007_Scribble", 7, true},
               {"slice_4294967293", 4294967293u, false},
               {"slice_0", 0, false},           {"slice_4294967294", 0, false},
               {"slice_99999999999999999999", 0, false},
               {"slice_7_scribble.x", 0, false}, {"slice_7x", 0, false},
               {"slice_", 0, false},            {"prefs.plist", 0, false},
               {"slice_-7", 0, false},          {"slice_7_scribble_scribble", 0, false}};
  for (const auto& c : cases) {
    // Starts at the opposite of the expected value, so a call that leaves the flag untouched fails
    // the check below.
    bool scribble = !c.scribble;
    EXPECT_EQ(StackContainer::sessionNumberOfSliceFolderName(c.name, &scribble), c.session) << c.name;
    // For a refused name the flag is left open: only the 0 counts.
    if (c.session) {
      EXPECT_EQ(scribble, c.scribble) << c.name;
    }
  }
}

// A part number splits by hundreds: 123 gives folder 123 / 100 = 1, "001", and file 123 % 100 =
// 23, "23.data", while 1000 gives "010" and "00.data". Session numbers are padded to six digits
// but never cut, as 1234567 shows.
TEST(StackContainerNames, SliceClusterAndPartNames) {
  EXPECT_EQ(StackContainer::sliceFolderNameForSession(7), "slice_000007");
  EXPECT_EQ(StackContainer::sliceFolderNameForSession(1234567), "slice_1234567");
  EXPECT_EQ(StackContainer::clusterFolderNameForPartNumber(0), "000");
  EXPECT_EQ(StackContainer::clusterFileNameForPartNumber(0), "00.data");
  EXPECT_EQ(StackContainer::clusterFolderNameForPartNumber(1000), "010");
  EXPECT_EQ(StackContainer::clusterFileNameForPartNumber(1000), "00.data");
  EXPECT_EQ(StackContainer::clusterFolderNameForPartNumber(123), "001");
  EXPECT_EQ(StackContainer::clusterFileNameForPartNumber(123), "23.data");
}

// Records the order of removals.
class RecordingContainer : public StackURLContainer {
 public:
  using StackURLContainer::StackURLContainer;
  // Noted before the base class acts, so a removal that throws is still in the list.
  void removeItem(StackContainerItem& item) override {
    removed.push_back(item.name());
    StackURLContainer::removeItem(item);
  }
  // Noted only once the base class reports the folder gone; a folder that is kept, say because it
  // still holds something, does not appear.
  bool removeEmptyFolder(StackContainerFolder& folder) override {
    bool gone = StackURLContainer::removeEmptyFolder(folder);
    if (gone) removed.push_back(folder.name());
    return gone;
  }
  std::vector<std::string> removed;
};

class StackContainerOnDisk : public ::testing::Test {
 protected:
  // Each call goes through make for the same path, so a test can create the container through one
  // call and look at what reached the disk through another.
  std::shared_ptr<StackURLContainer> container(const std::string& stack = kStack, const std::string& archive = kArchive) {
    return StackURLContainer::make(temp.at("Stack.klstack"), stack, archive);
  }
  // make answers the plain class, so it serves here only to work out the parent path and the
  // identity, which are then handed to the recording subclass.
  std::shared_ptr<RecordingContainer> recording() {
    auto made = container();
    return std::make_shared<RecordingContainer>(StackURLContainer::Private{}, made->parentPath(), made->identity());
  }
  std::string root() const { return temp.at("Stack.klstack"); }
  void writeFile(const std::string& path, const std::string& text) { testing::writeFile(path, text); }

  TemporaryFolder temp;
};

TEST_F(StackContainerOnDisk, CreatedContainerReadsBackAndValidates) {
  container()->createContainer();
  auto reopened = container();
  PlistValue info = reopened->readInfo();
  EXPECT_EQ(info["version"].stringValue(), "1");
  EXPECT_EQ(info["stackID"].stringValue(), kStack);
  EXPECT_EQ(info["repID"].stringValue(), kArchive);
  EXPECT_NO_THROW(reopened->validateInfo(info));
  // No temporary name is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

// The version is checked first, then the archive, then the stack. The second case has both
// identifiers wrong and expects the archive's reason, which pins that order; the last one shows
// that a missing version counts as an unsupported one.
TEST_F(StackContainerOnDisk, InformationChecksInOrder) {
  auto c = container();
  struct Case {
    PlistDictionary info;
    const char* reason;
    const char* explanation;
  } cases[] = {
      {{{"version", PlistValue("2")}, {"stackID", PlistValue(kStack)}, {"repID", PlistValue(kArchive)}},
       "unsupported stack version", "stackver"},
      {{{"version", PlistValue("1")}, {"stackID", PlistValue("other")}, {"repID", PlistValue("another")}},
       "wrong archive identifier", "stackrep"},
      {{{"version", PlistValue("1")}, {"stackID", PlistValue("other")}, {"repID", PlistValue(kArchive)}},
       "wrong stack identifier", "stackid"},
      {{{"stackID", PlistValue(kStack)}, {"repID", PlistValue(kArchive)}}, "unsupported stack version", "stackver"},
  };
  for (const auto& each : cases) {
    try {
      c->validateInfo(PlistValue(each.info));
      ADD_FAILURE() << each.reason;
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_EQ(e.reason(), each.reason);
      // The short code travels as a detail beside the reason, so both have to stay paired as in
      // the table.
      EXPECT_EQ(e.details().at(".Explain").stringValue(), each.explanation) << each.reason;
    }
  }
}

// Two containers share one path here but differ in the archive identifier: the folder belongs to
// the other archive, and this one must neither accept it nor call it ready.
TEST_F(StackContainerOnDisk, AnotherArchivesContainerIsRefused) {
  container(kStack, "99999999-2222-3333-4444-555555555555")->createContainer();
  auto mine = container();
  try {
    mine->validateInfo(mine->readInfo());
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "wrong archive identifier");
  }
  // populateStatus does not raise the mismatch as validateInfo does: it tells it through the flags
  // ("exist" without "ready") and the message.
  StackContainerStatus status;
  mine->populateStatus(status);
  EXPECT_TRUE(status.flags.count("exist"));
  EXPECT_FALSE(status.flags.count("ready"));
  EXPECT_EQ(status.msg, "Stack not paired with repository");
}

// A bare folder without its information file is an error, unlike a folder that does not exist at
// all, which StatusTellsPlaceContainerAndPairing expects to carry no message.
TEST_F(StackContainerOnDisk, MissingInformationIsReported) {
  fs::create_directory(root());
  try {
    container()->readInfo();
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "no container info");
    EXPECT_TRUE(e.hasFlag(".SliceBad"));
  }
  StackContainerStatus status;
  container()->populateStatus(status);
  EXPECT_EQ(status.msg, "Unreadable");
}

TEST_F(StackContainerOnDisk, UndecodableOrForeignInformationIsRefused) {
  fs::create_directory(root());
  // The first two contents fail to decode; the binary one is given its length of 10, eight header
  // characters and two stray bytes. The other two decode and fail in validateInfo: an array has no
  // version to find, and an integer version 1 is taken like the string "1", so the missing archive
  // identifier is what stops it.
  struct Case {
    std::string content;
    const char* reason;
  } cases[] = {{"not a property list", "unable to decode container info"},
               {std::string("bplist00\xff\xff", 10), "unable to decode container info"},
               {"<plist><array><string>1</string></array></plist>", "unsupported stack version"},
               {"<plist><dict><key>version</key><integer>1</integer></dict></plist>", "wrong archive identifier"}};
  for (const auto& c : cases) {
    testing::writeFile(root() + "/stack.plist", c.content);
    auto reopened = container();
    try {
      reopened->validateInfo(reopened->readInfo());
      ADD_FAILURE() << c.reason;
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

// Before creation only the place is judged, so "reach" and "auth" are set and neither information
// nor a message is given. Creating the container adds "exist", "match" and "ready".
TEST_F(StackContainerOnDisk, StatusTellsPlaceContainerAndPairing) {
  StackContainerStatus before;
  container()->populateStatus(before);
  EXPECT_EQ(before.flags, (std::set<std::string>{"reach", "auth"}));
  EXPECT_FALSE(before.info);
  EXPECT_FALSE(before.msg);
  container()->createContainer();
  StackContainerStatus after;
  container()->populateStatus(after);
  EXPECT_EQ(after.flags, (std::set<std::string>{"reach", "auth", "exist", "match", "ready"}));
  ASSERT_TRUE(after.info);
}

// Slices go by falling session number, a scribble slice ranked by its number like the others. The
// information file follows them, so a destroy stopped among the slices still leaves a container
// that can be identified. The root comes last, since a folder has to be empty before it can go.
TEST_F(StackContainerOnDisk, DestroyRemovesNewestSliceFirstThenTheRoot) {
  container()->createContainer();
  for (const char* name : {"slice_000001", "slice_000002", "slice_000003_scribble"}) {
    fs::create_directories(root() + "/" + name + "/000");
    writeFile(root() + "/" + name + "/000/00.data", "part");
  }
  writeFile(root() + "/prefs.plist", "prefs");
  auto c = recording();
  c->destroyContainer();
  EXPECT_EQ(c->removed, (std::vector<std::string>{"slice_000003_scribble", "slice_000002", "slice_000001",
                                                  "stack.plist", "prefs.plist", "Stack.klstack"}));
  EXPECT_FALSE(fs::exists(root()));
}

// Foreign items survive, even an empty folder, and they keep the root alive too. The slice and the
// information file are removed all the same, so what remains is no longer a container.
TEST_F(StackContainerOnDisk, DestroyKeepsWhatIsNotTheStacks) {
  container()->createContainer();
  fs::create_directories(root() + "/slice_000001");
  writeFile(root() + "/notes.txt", "mine");
  fs::create_directories(root() + "/photos");
  container()->destroyContainer();
  EXPECT_FALSE(fs::exists(root() + "/slice_000001"));
  EXPECT_FALSE(fs::exists(root() + "/stack.plist"));
  EXPECT_EQ(testing::readFile(root() + "/notes.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(root() + "/photos"));
}

TEST_F(StackContainerOnDisk, BadPlacesAndNamesWriteNothing) {
  for (const char* name : {"", "/", ".", "..", "a/..", "a/.", "x/./"}) {
    try {
      // The empty name and "/" are passed as they stand, because temp.at would turn them into
      // paths under the temporary folder; the others are tried beneath it.
      StackURLContainer::make(name[0] == '/' || name[0] == 0 ? std::string(name) : temp.at(name), kStack, kArchive);
      ADD_FAILURE() << name;
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "invalid container name") << name;
    }
  }
  // A missing parent gives ENOENT, while a plain file or an existing container in the way gives
  // EEXIST.
  struct Case {
    std::string path;
    int err;
  } cases[] = {{temp.at("missing/Stack.klstack"), ENOENT}, {temp.at("file"), EEXIST}, {root(), EEXIST}};
  writeFile(temp.at("file"), "a file");
  container()->createContainer();
  // Kept for comparison: the attempts below use the archive "another", so an overwritten
  // information file would show a difference.
  const std::string info = testing::readFile(root() + "/stack.plist");
  for (const auto& c : cases) {
    try {
      StackURLContainer::make(c.path, kStack, "another")->createContainer();
      ADD_FAILURE() << c.path;
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "unable to create container folder") << c.path;
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), c.err) << c.path;
    }
  }
  // The missing parent must not be created on the way to the failure.
  EXPECT_FALSE(fs::exists(temp.at("missing")));
  EXPECT_EQ(testing::readFile(temp.at("file")), "a file");
  EXPECT_EQ(testing::readFile(root() + "/stack.plist"), info);
}

}  // namespace
}  // namespace kavrell
