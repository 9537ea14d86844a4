// The recall command over real archives: layers brought back into chosen folders, the
// refusals (before anything is written), links planted in the destination that must
// not be followed; and the post-restore step that runs the host's library-cache tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/RecallCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBCachedPreferences.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/FileCalls.h"
#include "platform/LoaderConfiguration.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RecordFormat.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/metadata/ForkDataList.h"
#include "processing/LeftOutItems.h"
#include "processing/testing/CaptureDriver.h"
#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {
namespace {

using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// Lists one level, hidden names included, so a temporary file left behind shows up in the set. A
// missing folder makes directory_iterator throw, which fails the test.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// lstat looks at the entry itself, so a link to a folder answers false here, where stat would
// answer true. A missing path answers false as well.
bool isRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// As with isRealFolder, a link to a regular file answers false, so a test can tell a replaced link
// from one that was written through.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A test fills source_, calls capture() once for each layer it wants, picks items with itemList()
// and hands the lists to recallCommand(); runToEnd then answers the failure, or nothing on
// success.
class RecallCommandTest : public testing::ArchiveCommandTest {
 protected:
  void SetUp() override {
    archive_ = createArchive();
    source_ = folder_.at("source");
    fs::create_directories(source_);
  }

  // Adds one layer holding the present state of source_. An ASSERT here leaves this method but not
  // the test that called it, so callers wrap the call in ASSERT_NO_FATAL_FAILURE. A capture that
  // ended with a soft exception counts as failed too.
  void capture(const testing::CaptureOptions& options = {}) {
    auto result = testing::captureFolder(archive_, source_, options);
    ASSERT_TRUE(result.layer);
    ASSERT_FALSE(result.softException);
  }

  // The identifier list of the item at `path` ("docs/a.txt"; "" for the volume itself)
  // in the composite of every layer, on the volume named `volume` (else the first).
  PlistArray itemList(const std::string& path, const std::optional<std::string>& volume = std::nullopt) {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    auto root = package->layerSet()->compositeAllLayers();  // the nodes hold it weakly
    LayerNodeRef node;
    // With no volume name the first volume is taken. A name that matches none leaves the node
    // null, which the check after the walk reports.
    for (const auto& candidate : root->volumeNodes()) {
      if (!volume || candidate->name() == volume) {
        node = candidate;
        break;
      }
    }
    // Iterating the path gives its parts: "docs/a.txt" is walked as "docs", then "a.txt". An empty
    // path has no parts, so the node stays at the volume.
    for (const auto& name : fs::path(path)) {
      // When a part was not found the node is null, so the cast gives null on the next round and
      // the walk stops.
      auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
      if (!container) break;
      auto details = container->resolvedDetails();
      // Folders are found among the subnodes, while files are in the file list of the container's
      // details, so a name missing from the first is looked up in the second.
      node = container->subnodes()->nodeMatchingName(name.string());
      if (!node && details && details->fileList()) node = details->fileList()->nodeMatchingName(name.string());
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return one. The null node therefore has to be handled again when the list is read.
    EXPECT_TRUE(node) << path;
    // Read before the package is closed and while root still holds the tree.
    PlistArray identifiers = node ? node->fullyQualifiedIdentifier()->identifiers() : PlistArray();
    package->close();
    return identifiers;
  }

  // Builds the command without running it. An empty destination or a null picker means that the
  // setter is not called at all, so the command keeps its own default; without an archive argument
  // the fixture's archive_ is used.
  std::shared_ptr<RecallCommand> recallCommand(const std::vector<PlistArray>& lists, const std::string& destination,
                                               LayerPickerRef picker = nullptr,
                                               const std::optional<std::string>& archive = std::nullopt) {
    auto command = RecallCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive.value_or(archive_)));
    for (const auto& list : lists) command->addNodeIdentifiedByIDList(list);
    if (!destination.empty()) command->setRecallPath(destination);
    if (picker) command->setLayerPicker(std::move(picker));
    return command;
  }

  // Use a name once in a test: create_directories accepts a folder that already exists and leaves
  // its contents there.
  std::string emptyFolder(const std::string& name) {
    fs::create_directories(folder_.at(name));
    return folder_.at(name);
  }

  // The archive that capture() and itemList() use and recallCommand() falls back on. A test may
  // point it at another archive between captures.
  std::string archive_;
  std::string source_;
};

// Two layers are captured, then the same items are recalled from different ranges into separate
// folders, so that the result of one range cannot hide a fault in another.
TEST_F(RecallCommandTest, EachLayerRangeRecallsItsItemsAsTheyStood) {
  fs::create_directories(source_ + "/docs/sub");
  writeFile(source_ + "/docs/a.txt", "first a");
  writeFile(source_ + "/docs/sub/b.txt", "first b");
  writeFile(source_ + "/top.txt", "first top");
  ASSERT_NO_FATAL_FAILURE(capture());
  // Layer two changes one file, adds one and removes one. The changed text also differs in length
  // (7 bytes, then 16), so the change does not show in the modification time alone.
  writeFile(source_ + "/docs/a.txt", "second a, longer");
  writeFile(source_ + "/docs/c.txt", "new c");
  fs::remove(source_ + "/docs/sub/b.txt");
  ASSERT_NO_FATAL_FAILURE(capture());
  // Both lists come from the composite of the two layers, yet they also have to find the items
  // when the picker names layer 1 alone.
  const std::vector<PlistArray> items{itemList("docs"), itemList("top.txt")};

  // The first layer, through a link to the destination (the link itself is accepted).
  const std::string first = emptyFolder("first");
  fs::create_directory_symlink(first, folder_.at("first-link"));
  auto failure =
      runToEnd(recallCommand(items, folder_.at("first-link"), NumberedLayerPicker::layerPickerWithLayerNumber(1, 1)));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(namesIn(first), (std::set<std::string>{"docs", "top.txt"}));
  // c.txt was added in layer two and b.txt was removed there, so layer 1 must show neither change:
  // no c.txt here, and sub still holding its file.
  EXPECT_EQ(namesIn(first + "/docs"), (std::set<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(readFile(first + "/docs/a.txt"), "first a");
  EXPECT_EQ(readFile(first + "/docs/sub/b.txt"), "first b");
  EXPECT_EQ(readFile(first + "/top.txt"), "first top");

  // Every layer: the newest state.
  const std::string newest = emptyFolder("newest");
  failure = runToEnd(recallCommand(items, newest));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(namesIn(newest + "/docs"), (std::set<std::string>{"a.txt", "c.txt", "sub"}));
  EXPECT_EQ(readFile(newest + "/docs/a.txt"), "second a, longer");
  EXPECT_EQ(readFile(newest + "/docs/c.txt"), "new c");
  // The folder sub outlives its file: layer two still has it, now empty, and b.txt must not come
  // back from layer one.
  EXPECT_TRUE(namesIn(newest + "/docs/sub").empty());
  // The count is that of the chosen items, docs and top.txt, not of the files inside them.
  EXPECT_NE(log_.logger()->text().find("Recalling 2 items"), std::string::npos) << log_.logger()->text();

  // Layer numbers past the newest layer mean the newest.
  const std::string past = emptyFolder("past");
  // The archive has two layers, so the range 1 to 5 has to end at layer 2 and give the same state
  // as the recall without a picker.
  failure = runToEnd(recallCommand(items, past, NumberedLayerPicker::layerPickerWithLayerNumber(1, 5)));
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_EQ(namesIn(past + "/docs"), (std::set<std::string>{"a.txt", "c.txt", "sub"}));
  EXPECT_EQ(readFile(past + "/docs/a.txt"), "second a, longer");

  // A single file from the first layer only, into a folder that holds other things.
  const std::string mixed = emptyFolder("mixed");
  writeFile(mixed + "/unrelated", "stays");
  failure =
      runToEnd(recallCommand({itemList("docs/a.txt")}, mixed, NumberedLayerPicker::layerPickerWithLayerNumber(1, 1)));
  ASSERT_FALSE(failure) << failure->what();
  // The file lands directly in the destination under its own name, without its parent folder docs,
  // and what was there before is kept.
  EXPECT_EQ(namesIn(mixed), (std::set<std::string>{"a.txt", "unrelated"}));
  EXPECT_EQ(readFile(mixed + "/a.txt"), "first a");
  EXPECT_EQ(readFile(mixed + "/unrelated"), "stays");
}

// Each case names the exact failure expected, and the checks after it show that nothing was
// written.
TEST_F(RecallCommandTest, RefusalsLeaveEverythingAsItWas) {
  fs::create_directories(source_ + "/one");
  fs::create_directories(source_ + "/two");
  writeFile(source_ + "/one/same", "1");
  writeFile(source_ + "/two/same", "2");
  // Three layers are needed for the index cases below: {0, 2} then leaves out an existing layer
  // and makes two runs, while {7} matches no layer and makes none. Both break the rule of exactly
  // one range.
  for (int layer = 0; layer < 3; ++layer) ASSERT_NO_FATAL_FAILURE(capture());
  const std::string emptyArchive = createArchive("empty.varnia");
  // This path is never created. A case that uses it and still fails with the path's own reason
  // shows that the destination was checked before the archive was opened.
  const std::string missingArchive = folder_.at("missing.varnia");
  writeFile(folder_.at("plain-file"), "plain");
  const std::string destination = emptyFolder("destination");
  const PlistArray one = itemList("one");

  // One refusal: the first five fields are what the command is given, with a null picker or an
  // empty path meaning not set, and the last two are the failure's expected name and reason.
  struct Case {
    const char* label;
    std::vector<PlistArray> lists;
    std::string path;
    LayerPickerRef picker;
    std::string archive;
    const char* name;
    const char* reason;
  } cases[] = {
      // With no archive at all: the path is checked before the archive is opened.
      {"a file as the destination",
       {one},
       folder_.at("plain-file"),
       nullptr,
       missingArchive,
       KLException::IO,
       "recall path is not a folder"},
      {"a destination that does not exist",
       {one},
       folder_.at("nowhere"),
       nullptr,
       missingArchive,
       KLException::IO,
       "recall path is not a folder"},
      {"no destination", {one}, "", nullptr, missingArchive, KLException::IO, "recall path is not a folder"},
      {"two items named alike",
       {itemList("one/same"), itemList("two/same")},
       destination,
       nullptr,
       archive_,
       KLException::Syntax,
       "cannot recall two items with the same name to the same destination"},
      {"a layer that does not exist",
       {one},
       destination,
       std::make_shared<ArbitraryLayerPicker>(IndexSet{7}),
       archive_,
       KLException::Syntax,
       "invalid number of layer ranges; recall must specify exactly one range"},
      {"layers that are not in one run",
       {one},
       destination,
       std::make_shared<ArbitraryLayerPicker>(IndexSet{0, 2}),
       archive_,
       KLException::Syntax,
       "invalid number of layer ranges; recall must specify exactly one range"},
      {"an archive without layers",
       {one},
       destination,
       nullptr,
       emptyArchive,
       KLException::Syntax,
       "cannot recall from an empty archive"},
  };
  // The cases share one destination, so it has to be empty after each of them; an item written by
  // one would also fail the checks of those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto failure = runToEnd(recallCommand(c.lists, c.path, c.picker, c.archive));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), c.name);
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_TRUE(namesIn(destination).empty());
    EXPECT_EQ(readFile(folder_.at("plain-file")), "plain");
  }
  // Looked at after all cases: a refused recall must not create the archive it was pointed at
  // either.
  EXPECT_FALSE(fs::exists(missingArchive));
}

// Names come from the archive: a volume may be named "/", and a damaged or crafted
// archive may hold any text. None of them may put an item outside the destination.
TEST_F(RecallCommandTest, NamesThatAreNoSingleEntryAreRefused) {
  // "ok" is the control: it shows that the same set-up succeeds under a plain name. It has to stay
  // last, because it writes into the destination that the other rounds expect to be empty.
  const std::vector<std::string> names{"/", ".", "..", "a/b", "ok"};
  fs::create_directories(source_ + "/inner");
  writeFile(source_ + "/inner/file", "content");
  // The destination sits in a folder of its own, so an item that escaped through ".." would appear
  // beside it in box, where the last check of the loop looks.
  const std::string box = emptyFolder("box");
  const std::string destination = box + "/destination";
  fs::create_directories(destination);

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name);
    // An archive of its own for each: volumes known by name alone count as one.
    archive_ = createArchive("named-" + std::to_string(i) + ".varnia");
    testing::CaptureOptions options;
    options.volume = VolumeIdentifier::makeWithName(name);
    ASSERT_NO_FATAL_FAILURE(capture(options));
    // The empty path picks the volume itself, so the name under test is the very name the recall
    // would have to create in the destination.
    auto failure = runToEnd(recallCommand({itemList("", name)}, destination));
    if (name == "ok") {
      ASSERT_FALSE(failure) << failure->what();
      // For a recalled volume, its name becomes the folder: the captured inner/file arrives as
      // ok/inner/file.
      EXPECT_EQ(readFile(destination + "/ok/inner/file"), "content");
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Syntax);
    EXPECT_EQ(failure->reason(), "cannot recall an item under this name");
    auto object = failure->details().find("Object");
    ASSERT_NE(object, failure->details().end());
    // A detail that is not a string is compared as empty text, so it fails the check instead of
    // dereferencing nothing.
    EXPECT_EQ(object->second.string() ? *object->second.string() : std::string(), name);
    EXPECT_TRUE(namesIn(destination).empty());
    EXPECT_EQ(namesIn(box), std::set<std::string>{"destination"});
  }
}

// Links that were in the destination before the recall are replaced, never entered or
// written through: nothing outside the destination changes.
TEST_F(RecallCommandTest, LinksPlantedInTheDestinationAreNotFollowed) {
  fs::create_directories(source_ + "/docs/sub");
  writeFile(source_ + "/docs/a.txt", "recalled a");
  writeFile(source_ + "/docs/sub/b.txt", "recalled b");
  writeFile(source_ + "/top.txt", "recalled top");
  ASSERT_NO_FATAL_FAILURE(capture());
  const std::vector<PlistArray> items{itemList("docs"), itemList("top.txt")};

  // Everything the planted links point at lives here, with known contents, so that a followed link
  // shows up as a changed text or an extra name.
  const std::string outside = emptyFolder("outside");
  fs::create_directories(outside + "/linked");
  fs::create_directories(outside + "/deep");
  writeFile(outside + "/linked/a.txt", "outside a");
  writeFile(outside + "/target.txt", "outside top");

  // Links where the recalled items go.
  const std::string direct = emptyFolder("direct");
  // Entering this link would write a.txt and sub into outside/linked; writing through the next one
  // would overwrite target.txt.
  fs::create_directory_symlink(outside + "/linked", direct + "/docs");
  fs::create_symlink(outside + "/target.txt", direct + "/top.txt");
  // A link one level down, inside a real folder that the recall enters.
  const std::string nested = emptyFolder("nested");
  fs::create_directories(nested + "/docs");
  fs::create_directory_symlink(outside + "/deep", nested + "/docs/sub");
  // The relative target is resolved from nested/docs: two steps up is the folder that holds both
  // nested and outside. It names the same target.txt as the absolute link above.
  fs::create_symlink("../../outside/target.txt", nested + "/docs/a.txt");

  for (const auto& destination : {direct, nested}) {
    SCOPED_TRACE(destination);
    auto failure = runToEnd(recallCommand(items, destination));
    ASSERT_FALSE(failure) << failure->what();
    // These checks do not follow links, so they fail if a link is still in place even when the
    // contents read through it would be right.
    EXPECT_TRUE(isRealFolder(destination + "/docs"));
    EXPECT_TRUE(isRealFolder(destination + "/docs/sub"));
    EXPECT_TRUE(isRegularFile(destination + "/docs/a.txt"));
    EXPECT_TRUE(isRegularFile(destination + "/top.txt"));
    EXPECT_EQ(readFile(destination + "/docs/a.txt"), "recalled a");
    EXPECT_EQ(readFile(destination + "/docs/sub/b.txt"), "recalled b");
    EXPECT_EQ(readFile(destination + "/top.txt"), "recalled top");
  }
  // The outside tree must be exactly as it was set up, with deep still empty: b.txt would be there
  // had nested/docs/sub been entered.
  EXPECT_EQ(namesIn(outside), (std::set<std::string>{"deep", "linked", "target.txt"}));
  EXPECT_EQ(namesIn(outside + "/linked"), std::set<std::string>{"a.txt"});
  EXPECT_TRUE(namesIn(outside + "/deep").empty());
  EXPECT_EQ(readFile(outside + "/linked/a.txt"), "outside a");
  EXPECT_EQ(readFile(outside + "/target.txt"), "outside top");
}

// Stands in for the real file calls and, just before the temporary file of `name` is
// made, puts a link to `outside` in the place of the folder `folder` (moved aside to
// `aside`): a folder swapped between two steps of the recall.
class FolderSwapper : public RealFileCalls {
 public:
  // The name is turned into the beginning of its temporary file's name: "a.txt" becomes
  // ".a.txt.kvrestore.". What follows that part may vary, since swapOnce() searches for it as a
  // substring.
  FolderSwapper(std::string name, std::string folder, std::string aside, std::string outside)
      : name_("." + std::move(name) + ".kvrestore."),
        folder_(std::move(folder)),
        aside_(std::move(aside)),
        outside_(std::move(outside)) {}
  // Both ways of opening a file are watched, since the temporary file may be made by full path or
  // relative to an open folder. The swap comes first, so the real call already meets the changed
  // tree.
  int open(const char* path, int flags, mode_t mode) override {
    swapOnce(path);
    return RealFileCalls::open(path, flags, mode);
  }
  int openAt(int dirfd, const char* name, const char* path, int flags, mode_t mode) override {
    swapOnce(name);
    return RealFileCalls::openAt(dirfd, name, path, flags, mode);
  }
  bool swapped() const { return swapped_; }

 private:
  // Swaps the folder for the link as the temporary file of the name is made.
  void swapOnce(const char* made) {
    // Swaps a single time. A second match must not rename again, because by then folder_ is the
    // link itself.
    if (swapped_ || std::string(made).find(name_) == std::string::npos) return;
    swapped_ = true;
    // A rename keeps the folder's identity: a descriptor opened on it earlier still leads to it
    // under aside_, while the old path now leads to outside_.
    fs::rename(folder_, aside_);
    fs::create_directory_symlink(outside_, folder_);
  }

  std::string name_, folder_, aside_, outside_;
  // Atomic because the file calls come from the command's thread while the test reads the flag
  // from its own.
  std::atomic<bool> swapped_{false};
};

// The source folder has mode 0700 and the outside folder 0755, so the mode found on the outside
// folder at the end tells which of the two received the recalled metadata.
TEST_F(RecallCommandTest, FolderSwappedForALinkBetweenStepsLeadsNowhere) {
  fs::create_directories(source_ + "/docs/sub");
  writeFile(source_ + "/docs/a.txt", "recalled a");
  writeFile(source_ + "/docs/sub/b.txt", "recalled b");
  ::chmod((source_ + "/docs").c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(capture());
  const std::vector<PlistArray> items{itemList("docs")};
  const std::string outside = emptyFolder("outside");
  fs::create_directories(outside + "/sub");
  writeFile(outside + "/a.txt", "outside a");
  ::chmod(outside.c_str(), 0755);

  // The recall enters docs, then docs becomes a link to outside before a.txt is made.
  const std::string destination = emptyFolder("destination");
  fs::create_directories(destination + "/docs");
  // The trigger is a.txt, a file inside docs, so the swap happens when the recall has already
  // entered docs and is about to write there.
  FolderSwapper swapper("a.txt", destination + "/docs", destination + "/moved", outside);
  {
    ScopedFileCalls installed(swapper);
    auto failure = runToEnd(recallCommand(items, destination));
    // The recall may succeed or report problems, as long as it ran to its end. The message is
    // evaluated just when the check fails, and then failure is set.
    EXPECT_FALSE(failure && !failure->hasFlag(".Complete")) << failure->what();
  }
  // Without this the checks below would also pass if the swap had not taken place, and would prove
  // nothing.
  ASSERT_TRUE(swapper.swapped());
  EXPECT_EQ(readFile(outside + "/a.txt"), "outside a");
  // The outside folder has a.txt and sub like the recalled one, so a followed link would find
  // matching places to write; a leftover temporary file would be an extra name.
  EXPECT_EQ(namesIn(outside), (std::set<std::string>{"a.txt", "sub"}));
  EXPECT_TRUE(namesIn(outside + "/sub").empty());
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the folder's metadata went to the folder entered, not the link";
  // What the recall wrote is in the folder it entered.
  EXPECT_EQ(readFile(destination + "/moved/a.txt"), "recalled a");
  // The subfolder, too, has to be reached from the folder that was entered: going through the path
  // again would have put b.txt into outside/sub.
  EXPECT_EQ(readFile(destination + "/moved/sub/b.txt"), "recalled b");
}

// Twelve files are captured and the data of one is damaged. The recall has to bring back the other
// eleven, name the twelfth and end with a soft failure.
TEST_F(RecallCommandTest, DamagedRecordsAreNamedTheRestRecalledAndTheRecallFails) {
  fs::create_directories(source_ + "/docs");
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 12; ++i) {
    // Sizes run from 20000 to 31000 bytes, and the pattern starts at 7 times the file's number (0
    // for file 0, 35 for file 5). No two files are alike, so bytes recalled into the wrong file
    // would be noticed.
    std::string bytes(20000 + 1000 * i, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char((k * 31 + size_t(i) * 7 + k / 97) & 0xFF);
    const std::string name = "docs/file-" + std::to_string(i);
    writeFile(source_ + "/" + name, bytes);
    contents[name] = bytes;
  }
  ASSERT_NO_FATAL_FAILURE(capture());

  // One byte of the data record of docs/file-5 flipped in the archive.
  {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
    package->prepareWithMode(PreparationMode::kRestore);
    auto root = package->layerSet()->compositeAllLayers();
    auto volume = root->volumeNodes().front();
    LayerNodeRef node = volume;
    // The same walk as in itemList(), but the node itself is needed here, because its package
    // number leads to the stored data.
    for (const auto& name : fs::path("docs/file-5")) {
      auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
      ASSERT_TRUE(container);
      auto details = container->resolvedDetails();
      auto next = container->subnodes()->nodeMatchingName(name.string());
      if (!next && details && details->fileList()) next = details->fileList()->nodeMatchingName(name.string());
      node = next;
    }
    auto file = std::dynamic_pointer_cast<LayerFileInfo>(node);
    ASSERT_TRUE(file);
    // From the file's record, its first fork lists the packages that hold the data; the first of
    // these is the one to damage.
    auto record = std::dynamic_pointer_cast<FilePackage>(
        package->packageStore()->packageSource()->package(file->packageNumber(), kPackageTypeFile));
    ASSERT_TRUE(record);
    const uint32_t data = record->forkAtIndex(0)->packageList()->packageListIterator()->next();
    // 50 bytes past the envelope's header, so the header stays whole and the damage is in what it
    // wraps.
    const uint64_t at = package->packageIndex()->positionOfPackage(data) + kEnvelopeHeaderLength + 50;
    package->close();
    // Opened for both reading and writing, which keeps the existing contents; opening for writing
    // alone would cut the file to nothing.
    std::fstream bytes(archive_ + "/repository.data", std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekg(std::streamoff(at));
    char byte = 0;
    bytes.read(&byte, 1);
    // Reading moved the position on by one byte, so it has to be set back for the changed byte to
    // replace the one just read. A file stream also needs a seek between a read and a write.
    bytes.seekp(std::streamoff(at));
    // The exclusive or turns one bit over, so the byte differs from before whatever its value was.
    byte = char(byte ^ 0x20);
    bytes.write(&byte, 1);
  }

  const std::string destination = emptyFolder("destination");
  auto failure = runToEnd(recallCommand({itemList("docs")}, destination));
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->isSoft()) << "a recall that left items behind ends with problems";
  EXPECT_TRUE(failure->hasFlag(".Complete"));
  EXPECT_EQ(failure->reason(), "problems encountered");
  // One flipped byte costs one file: the damage must not be counted against docs or the files
  // beside it.
  EXPECT_EQ(LeftOutItems::countIn(*failure), 1u);
  for (const auto& [name, bytes] : contents) {
    if (name == "docs/file-5") continue;
    EXPECT_EQ(readFile(destination + "/" + name), bytes) << name;
  }
  // The damaged file must be absent altogether, not present with part of its contents.
  EXPECT_FALSE(fs::exists(destination + "/docs/file-5"));
  const std::string text = log_.logger()->text();
  EXPECT_NE(text.find("Could not recall " + destination + "/docs/file-5"), std::string::npos) << text;
}

// ---- The library cache after a restore ----

// Points the cache tool at a stand-in script that records its arguments, for the life
// of the object.
class StandInCacheTool {
 public:
  // The script appends each argument on a line of its own, so a run with "-r" and "/" adds
  // "-r\n/\n", and two runs between looks would show as two sets of lines.
  explicit StandInCacheTool(const std::string& folder) : script_(folder + "/cache-tool"), calls_(folder + "/calls") {
    writeFile(script_, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" + calls_ + "'\n");
    ::chmod(script_.c_str(), 0755);
    LoaderConfiguration::setCacheToolPath(script_);
  }
  // The path was set by a static call and would outlast this object, leaving later tests with a
  // script whose folder may be gone.
  ~StandInCacheTool() { LoaderConfiguration::setCacheToolPath(""); }
  // A copy would reset the tool's path when it is destroyed, while the first object is still in
  // use.
  StandInCacheTool(const StandInCacheTool&) = delete;
  StandInCacheTool& operator=(const StandInCacheTool&) = delete;

  // The arguments of every run since the last look, one per line.
  std::string takeCalls() {
    std::string calls = readFile(calls_);
    // Removing the record makes each look start afresh. After no run there is no file, and the
    // test expects that to read as empty text.
    fs::remove(calls_);
    return calls;
  }

 private:
  std::string script_;
  std::string calls_;
};

TEST(RestoreCommandPostRestore, HostCacheToolRunsOnlyForRestoredLibraryFolders) {
  // Comes before anything is changed, so a run without root rights leaves the preferences and the
  // tool's path alone.
  if (::geteuid() != 0) GTEST_SKIP() << "the cache is rebuilt only by root";
  testing::usePrivateUserLibrary();  // this test changes preferences
  testing::TemporaryFolder folder{"kavrell-post-restore"};
  StandInCacheTool tool(folder.path());
  auto command = RestoreCommand::make();
  auto preferences = WBCachedPreferences::sharedPreferences();
  // /usr holds /usr/lib, which the loader always searches; the folder holds nothing.
  const std::string usrRoot = WBVolumeInfo::volumeInfoForPath("/usr")->path();

  // The last field is the whole record expected from the script. In the first case two paths go
  // in, yet one run is expected, given the root of the volume that holds /usr and not /usr itself.
  struct Case {
    const char* label;
    std::vector<std::string> paths;
    bool optimize;
    std::string calls;
  } cases[] = {
      {"a restored folder that holds library folders", {folder.path(), "/usr"}, true, "-r\n" + usrRoot + "\n"},
      {"restored items that hold none", {folder.path()}, true, ""},
      {"an item that does not exist", {"/usr/no-such-item-of-this-test"}, true, ""},
      {"nothing restored", {}, true, ""},
      {"the rebuild turned off", {"/usr"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Set anew for each case, so the result does not depend on the case before it.
    preferences->setValue(PlistValue(c.optimize), RestoreCommand::kOptimizeSystemDylibCacheKey,
                          RestoreCommand::kClientDomain);
    command->postRestoreInPaths(c.paths);
    EXPECT_EQ(tool.takeCalls(), c.calls);
  }
  // Replaces the false left by the last case, under which the check below would pass without
  // coming as far as the tool.
  preferences->setValue(PlistValue(), RestoreCommand::kOptimizeSystemDylibCacheKey, RestoreCommand::kClientDomain);

  // A tool that is not there is passed over without a failure.
  LoaderConfiguration::setCacheToolPath(folder.at("no-such-tool"));
  EXPECT_NO_THROW(command->postRestoreInPaths({"/usr"}));
  EXPECT_EQ(tool.takeCalls(), "");
}

}  // namespace
}  // namespace kavrell
