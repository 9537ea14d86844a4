// The restore command: item identifier lists resolved in an item tree (owners and volumes
// by name, serial number, UUID and "*", files only at the end of a list), the minimal
// tree, the size preflight, the ownership report, the refusals of bad requests, a whole
// captured volume restored onto a stand-in volume, and chosen folders restored in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/RestoreCommand.h"
#include "status/FileCommandStatus.h"
#include "status/testing/RecordingStatusMonitor.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "commands/testing/RestoreItemTree.h"
#include "foundation/CalendarDate.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Volumes.h"
#include "processing/CaptureContext.h"
#include "processing/CaptureSetProcessor.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/TreeComparison.h"
#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/NumberedLayerPicker.h"

namespace kavrell {
namespace {

using testing::TreeComparison;

PlistArray textList(const std::string& text) {
  auto command = RestoreCommand::make();
  command->addNodeIdentifiedByString(text);
  return command->restoreList().front();
}

// An absent key gives an empty PlistValue, so callers can compare a detail without first asking
// whether it is there.
PlistValue detail(const KLException& e, const std::string& key) {
  auto found = e.details().find(key);
  return found == e.details().end() ? PlistValue() : found->second;
}

// A null node becomes a text no expected path equals, so a failed lookup shows up as a readable
// mismatch.
std::string pathOf(const LayerNodeRef& node) { return node ? node->hfsPath() : std::string("(none)"); }

// The parent folder must already exist, since opening the stream does not create it; existing
// content is replaced.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as empty text, so comparing with known content catches a
// missing file as well as a changed one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Item lists in an item tree ----

class RestoreItemListTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, ahead of any tree being built.
  static void SetUpTestSuite() { registerLayerCatalog(); }
  testing::SharedCaptureLogr log_;
};

TEST_F(RestoreItemListTest, TextListsNameOwnersVolumesFoldersAndFiles) {
  struct Case {
    const char* list;
    bool twoVolumes;
    const char* found;  // hfsPath of the node, or null for a failure
    const char* reason;
    long index;
  };
  // The number 12 and the name alice lead to the same owner, and a volume is found by name or
  // UUID. "alice:Data:deep" fails at index 2 although deep exists under ann, because a lookup
  // covers one level only. "readme.txt:more" fails at index 3, the file itself, since files are
  // consulted only for the last identifier. The index -1 marks the short list, which is refused
  // before any lookup and carries no index.
  const Case cases[] = {
      {"*:*:Users", false, "alice:Data:Users", nullptr, 0},
      {"12:Data:Users:ann", false, "alice:Data:Users:ann", nullptr, 0},
      {"alice:6f1c2e44-abcd-4ef0-8000-00000000000a:etc", false, "alice:Data:etc", nullptr, 0},
      {"alice:Data:Users:ann:notes.txt", false, "alice:Data:Users:ann:notes.txt", nullptr, 0},
      {"alice:Data", false, "alice:Data", nullptr, 0},
      {"*:*:Users", true, nullptr, "item not found in selected layer", 1},
      {"alice:Data:Users:readme.txt:more", false, nullptr, "item not found in selected layer", 3},
      {"alice:Data:Users:nobody", false, nullptr, "item not found in selected layer", 3},
      {"alice:Data:deep", false, nullptr, "item not found in selected layer", 2},
      {"13:Data", false, nullptr, "item not found in selected layer", 0},
      {"alice", false, nullptr, "short archive item descriptor: must specify at least a volume", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto tree = testing::restoreItemTree(c.twoVolumes);
    if (c.found) {
      // Leaving out the third argument must mean that owners alone are not allowed; the last row
      // of the table depends on it.
      EXPECT_EQ(pathOf(RestoreCommand::convertIDToNode(textList(c.list), tree)), c.found);
      continue;
    }
    try {
      RestoreCommand::convertIDToNode(textList(c.list), tree);
      // Reached only if the list resolved after all; it records a failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "resolved";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Syntax);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(detail(e, "Path").stringValue(), c.list);
      // The refusal of a short list carries only the path, so the details of a failing identifier
      // are checked just for lookups that got under way.
      if (c.index >= 0) {
        EXPECT_EQ(detail(e, "index").intValue(-1), c.index);
        EXPECT_EQ(detail(e, "Class").stringValue(), "NSString");
        EXPECT_EQ(detail(e, "identifier").stringValue(), textList(c.list)[size_t(c.index)].stringValue());
      }
    }
  }
}

TEST_F(RestoreItemListTest, IdentifierObjectsAndNumbersResolveLikeTheirTexts) {
  auto tree = testing::restoreItemTree(true, true);
  auto ann = RestoreCommand::convertIDToNode(textList("alice:Data:Users:ann"), tree);
  ASSERT_TRUE(ann);
  // A node's own identifier chain leads back to it.
  auto command = RestoreCommand::make();
  // The chain consists of identifier objects instead of texts, so this round trip exercises the
  // other kind of matching.
  command->addNodeIdentifiedBy(ann->fullyQualifiedIdentifier());
  // Shared pointers compare by address: the lookup must return the very same node, not an equal
  // one.
  EXPECT_EQ(RestoreCommand::convertIDToNode(command->restoreList().front(), tree), ann);
  // An owner given as a number; the failing identifier of another kind is reported as such.
  EXPECT_EQ(pathOf(RestoreCommand::convertIDToNode({PlistValue(12), "Data", "etc"}, tree)), "alice:Data:etc");
  try {
    // The number 99 matches no owner, so the failure is at index 0 and the class reported is that
    // of a number.
    RestoreCommand::convertIDToNode({PlistValue(99), "Data"}, tree);
    ADD_FAILURE() << "resolved";
  } catch (const KLException& e) {
    EXPECT_EQ(detail(e, "Class").stringValue(), "NSNumber");
    EXPECT_EQ(detail(e, "Path").stringValue(), "99:Data");
  }
  // With owners allowed: an empty list names nothing, an owner alone names the owner.
  EXPECT_EQ(RestoreCommand::convertIDToNode({}, tree, true), nullptr);
  // The same kind of list, a single owner, is refused in the table above where owners are not
  // allowed.
  EXPECT_EQ(pathOf(RestoreCommand::convertIDToNode({"bob"}, tree, true)), "bob");
}

TEST_F(RestoreItemListTest, TheMinimalTreeKeepsEachItemOnceWhateverTheOrder) {
  auto tree = testing::restoreItemTree(true);
  // In the first order the lists have 5, 3, 3 and 5 identifiers. Sorting puts the two Users
  // folders in front, so deep and notes.txt are then dropped as contents of alice:Data:Users. The
  // third order names that folder twice, and the second mention is dropped too.
  const std::vector<std::vector<std::string>> orders = {
      {"alice:Data:Users:ann:deep", "alice:Data:Users", "alice:Backup:Users", "alice:Data:Users:ann:notes.txt"},
      {"alice:Data:Users", "alice:Data:Users:ann:notes.txt", "alice:Backup:Users", "alice:Data:Users:ann:deep"},
      {"alice:Backup:Users", "alice:Data:Users:ann:deep", "alice:Data:Users", "alice:Data:Users"},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.front());
    std::vector<PlistArray> lists;
    for (const auto& text : order) lists.push_back(textList(text));
    // The two calls belong together: the reduction keeps deep if it is handed over before Users,
    // and the sorting in convertIDArray prevents that.
    auto nodes = RestoreCommand::minimalTreeOfRestoreNodes(RestoreCommand::convertIDArray(lists, tree));
    std::vector<std::string> paths;
    for (const auto& node : nodes) paths.push_back(pathOf(node));
    // Lists of equal length keep their given order, so the first order yields Data before Backup
    // and the third Backup before Data; sorting makes one expected result fit them.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"alice:Backup:Users", "alice:Data:Users"}));
  }
  // The text gathers the lines of the three orders, so it shows that the items were dropped with a
  // message, not in which order that happened.
  const std::string text = log_.logger()->text();
  EXPECT_NE(text.find("Ignoring item deep"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring item notes.txt"), std::string::npos) << text;
}

TEST_F(RestoreItemListTest, ListsAreSplitPrintedAndSummarized) {
  auto command = RestoreCommand::make();
  // A command with no lists has no item to name and uses a general word.
  EXPECT_EQ(command->subjectSummary(), "something");
  command->addNodeIdentifiedByString("a::b:");
  EXPECT_EQ(command->restoreList().front(), (PlistArray{"a", "", "b", ""}));
  // With a single list the summary is the text of its last identifier, which is empty here because
  // the text ended in a colon.
  EXPECT_EQ(command->subjectSummary(), "");
  EXPECT_EQ(RestoreCommand::stringFromIDList({}), "");
  EXPECT_EQ(RestoreCommand::stringFromIDList({"a", PlistValue(7), "c"}), "a:7:c");

  auto one = RestoreCommand::make();
  // Identifier objects are summarized by name as well: the last one, the volume, gives "Data".
  one->addNodeIdentifiedByIDList({PlistValue(PlistObjectRef(ClientIdentifier::make("alice", 12))),
                                  PlistValue(PlistObjectRef(testing::treeVolume("Data", testing::kDataUUID)))});
  EXPECT_EQ(one->subjectSummary(), "Data");
  one->addNodeIdentifiedByString("*:*:Users");
  // From two lists on, the summary gives their number instead of a name.
  EXPECT_EQ(one->subjectSummary(), "2 items");
  EXPECT_EQ(one->functionalDescriptionBrief(false), "Restore");
}

TEST_F(RestoreItemListTest, ThePreflightAddsKnownSizesAndGivesUpOnAnUnknownOne) {
  auto tree = testing::restoreItemTree();
  struct Case {
    std::vector<const char*> lists;
    int64_t estimate;
  };
  // The estimate is one more than the known sizes, so no nodes give 1 and ann, with 200, gives
  // 201. Adding deep, which lies inside ann, leaves it at 201. One item of unknown size makes the
  // whole estimate 0 instead of a partial sum.
  const Case cases[] = {
      {{}, 1},
      {{"alice:Data:Users:ann"}, 201},
      {{"alice:Data:Users:ann", "alice:Data:Users:ann:deep"}, 201},
      {{"alice:Data:Users:ann", "alice:Data:etc"}, 0},  // etc does not know its size
  };
  auto command = RestoreCommand::make();
  auto monitor = std::make_shared<RecordingStatusMonitor>();
  for (const auto& c : cases) {
    std::vector<LayerNodeRef> nodes;
    // The nodes go to the preflight without being reduced to a minimal tree first, so ann and deep
    // really arrive side by side.
    for (const char* list : c.lists) nodes.push_back(RestoreCommand::convertIDToNode(textList(list), tree));
    // A new status for each case keeps the maximum set by one case from showing in the next.
    auto status = FileCommandStatus::make(monitor, "Restoring");
    command->preflightRestoreSizeForNodes(nodes, *status);
    EXPECT_EQ(status->progressMax(), c.estimate) << (c.lists.empty() ? "nothing" : c.lists.front());
  }
  // A file entry adds its length.
  auto notes = std::dynamic_pointer_cast<LayerFileInfo>(
      RestoreCommand::convertIDToNode(textList("alice:Data:Users:ann:notes.txt"), tree));
  // A null cast must stop the test here, because the node's length is read below.
  ASSERT_TRUE(notes);
  auto status = FileCommandStatus::make(monitor, "Restoring");
  command->preflightRestoreSizeForNodes({notes}, *status);
  EXPECT_EQ(status->progressMax(), 1 + notes->totalLength());
}

// ---- The command on archives ----

// Comparison options for trees that went through an archive, which keeps times in steps
// of 1/65536 second.
TreeComparison::Options storeTimes() {
  TreeComparison::Options options;
  // One step is 1000000000 / 65536 = 15258.79 nanoseconds; integer division gives 15258, and the
  // added 1 makes the slack 15259, just over a full step.
  options.timeSlackNanos = 1000000000 / 65536 + 1;
  return options;
}

// A volume that stands for a folder: its mount point is the folder, its file-system type
// the one given.
WBVolumeInfoRef standInVolume(const std::string& folder, const std::string& type) {
  // The mount entry is filled in by hand and nothing is mounted, so a test can claim any
  // file-system type for an ordinary folder without special rights.
  MountEntry mount;
  mount.mountPoint = folder;
  mount.root = "/";
  mount.fsType = type;
  mount.source = "stand-in";
  mount.mountOptions = "rw";
  return WBVolumeInfo::makeWithMount(mount);
}

// Supplies a source folder with files at three depths, archives that hold it as one or more
// layers, and commands set up from text lists.
class RestoreCommandTest : public testing::ArchiveCommandTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(source() + "/sub/inner");
    writeFile(source() + "/top.txt", "top");
    writeFile(source() + "/sub/file.txt", "a file in sub");
    // The deepest file is 70000 bytes long, far larger than the other two, which hold only a few
    // bytes.
    writeFile(source() + "/sub/inner/deep.txt", std::string(70000, 'd'));
  }
  std::string source() const { return folder_.at("source"); }

  // Captures the source folder once per volume name, each as that volume's top folder
  // (identities that match no mounted volume).
  std::string archiveWithLayers(const std::vector<std::string>& volumes,
                                const std::string& name = "archive.varnia") {
    // The number of names is the number of captures: three times "Alpha" gives three layers of one
    // volume, and no names leave the archive without layers.
    std::string archive = createArchive(name);
    for (const auto& volume : volumes) {
      testing::CaptureOptions options;
      // Any name but "Beta" gets the same UUID, so repeated captures of "Alpha" count as one
      // volume while "Beta" is a second one.
      options.volume = testing::treeVolume(volume, volume == "Beta" ? "6F1C2E44-ABCD-4EF0-8000-0000000000B0"
                                                                     : "6F1C2E44-ABCD-4EF0-8000-0000000000A0");
      testing::captureFolder(archive, source(), options);
    }
    return archive;
  }

  // No destination is set here; a command without one restores to the volume the items were
  // captured from, and a test that wants another calls setRestoreVolume itself.
  std::shared_ptr<RestoreCommand> restoreCommand(const std::string& archive, const std::vector<std::string>& lists) {
    auto command = RestoreCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    for (const auto& list : lists) command->addNodeIdentifiedByString(list);
    return command;
  }
};

TEST_F(RestoreCommandTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> volumes;
    std::vector<std::string> lists;
    std::function<std::shared_ptr<LayerPicker>()> picker;
    bool destination;
    const char* failure;
    const char* reason;
    std::optional<long> count;
  };
  // The picker rows differ in what is left to restore: layers 0 and 2 form two separate ranges, so
  // the count is 2; layer 4 does not exist in an archive of one layer, so the count is 0; layers 2
  // to 3 are one range but leave out the first layer. The count is checked only in rows that give
  // one.
  const Case cases[] = {
      {"empty archive", {}, {"*:*:sub"}, nullptr, false, "Syntax", "cannot restore from an empty archive", {}},
      {"two ranges", {"Alpha", "Alpha", "Alpha"}, {"*:Alpha:sub"},
       [] { return std::make_shared<ArbitraryLayerPicker>(IndexSet{0, 2}); }, false, "Syntax",
       "invalid number of layer ranges; restore must specify exactly one range", 2},
      {"layer beyond the archive", {"Alpha"}, {"*:Alpha:sub"},
       [] { return std::make_shared<ArbitraryLayerPicker>(IndexSet{4}); }, false, "Syntax",
       "invalid number of layer ranges; restore must specify exactly one range", 0},
      {"range after the first layer", {"Alpha", "Alpha", "Alpha"}, {"*:Alpha:sub"},
       [] { return NumberedLayerPicker::layerPickerWithLayerNumber(2, 3); }, false, "Syntax",
       "restore must include first layer", {}},
      {"missing item", {"Alpha"}, {"*:Alpha:sub:nothing"}, nullptr, false, "Syntax",
       "item not found in selected layer", {}},
      {"folder onto a chosen volume", {"Alpha"}, {"*:Alpha:sub"}, nullptr, true, "Syntax",
       "restore can only restore an entire volume", {}},
      {"two volumes onto a chosen volume", {"Alpha", "Beta"}, {"*:Alpha", "*:Beta"}, nullptr, true, "Syntax",
       "restore can only restore a single volume", {}},
      {"captured volume not mounted", {"Alpha"}, {"*:Alpha:sub"}, nullptr, false, "IO", "volume not found", {}},
  };
  // The archives of the cases share the fixture's folder, so a running number keeps their names
  // apart: refused-1, refused-2 and so on.
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case starts with a new destination and leaves nothing for
    // the next.
    testing::TemporaryFolder scratch{"kavrell-restore"};
    std::filesystem::create_directories(scratch.at("volume"));
    writeFile(scratch.at("volume/kept.txt"), "kept");
    const std::string archive = archiveWithLayers(c.volumes, "refused-" + std::to_string(++number) + ".varnia");
    auto command = restoreCommand(archive, c.lists);
    // A row without a picker keeps the command's own choice of layers.
    if (c.picker) command->setLayerPicker(c.picker());
    if (c.destination) command->setRestoreVolume(standInVolume(scratch.at("volume"), "ext4"));

    auto failure = runToEnd(command);
    // Ends the whole test, not only this case, because the failure is dereferenced in the lines
    // that follow.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), c.failure);
    EXPECT_EQ(failure->reason(), c.reason);
    if (c.count) {
      EXPECT_EQ(detail(*failure, "count").intValue(-1), *c.count);
    }
    // Nothing was written, and the archive was closed.
    EXPECT_EQ(readFile(scratch.at("volume/kept.txt")), "kept");
    EXPECT_TRUE(openableForWriting(archive));
  }
}

TEST_F(RestoreCommandTest, AWholeVolumeIsRestoredOntoAChosenVolumeAsCaptured) {
  const std::string archive = archiveWithLayers({"Alpha"});
  // The destination holds an item the layer does not know and a changed file.
  std::filesystem::create_directories(folder_.at("destination/sub"));
  // The restored volume must match the source exactly, so a leftover of this file would count as a
  // difference.
  writeFile(folder_.at("destination/extra.txt"), "not captured");
  writeFile(folder_.at("destination/sub/file.txt"), "changed");

  auto command = restoreCommand(archive, {"*:Alpha"});
  command->setRestoreVolume(standInVolume(folder_.at("destination"), "ext4"));
  auto failure = runToEnd(command);
  ASSERT_FALSE(failure) << failure->what();

  // The restored times have been through the archive, so an exact comparison would report
  // differences that are only rounding.
  TreeComparison::Options options = storeTimes();
  options.rootItem = false;
  const auto differences = TreeComparison::compare(source(), folder_.at("destination"), options);
  EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
  // Restoring an entire volume onto a chosen one settles on keeping owners; the restore of single
  // folders in place, tested last, settles on the opposite.
  EXPECT_EQ(command->defaultOwnershipDecision(), RestoreCommand::kOwnershipRestore);
  // Lines still on their way to the log would be missing from the text read next.
  log_.logger()->flushed();
  const std::string text = log_.logger()->text();
  EXPECT_NE(text.find("To volume destination"), std::string::npos) << text;
  EXPECT_NE(text.find("Restored "), std::string::npos) << text;
  EXPECT_EQ(currentTask(*command), "Restore complete");
}

// The restore writes onto the volume a captured identity finds: a volume captured without
// a creation date must not be taken for another volume that does not know its date
// either (/proc stands for such a volume; it is only looked at).
TEST_F(RestoreCommandTest, UnknownCreationDatesAreNoMatch) {
  auto dateless = standInVolume("/proc", "proc");
  // The test means something only if /proc really has no date, which shows as zero seconds.
  ASSERT_EQ(dateless->createdTimeSpec().tv_sec, 0);
  // The identity of another volume without a date, captured elsewhere.
  VolumeIdentifier::Fields fields;
  fields.name = "kavrell-no-such-volume";
  fields.size = 1;
  TimespecToUTCDateTime(dateless->createdTimeSpec(), &fields.createDate);
  // The candidates are passed in explicitly, so the volumes mounted on the test machine have no
  // influence.
  EXPECT_EQ(std::make_shared<const VolumeIdentifier>(fields)->closestOnlineVolume({dateless}), nullptr);
  // Its name still finds it.
  fields.name = dateless->name();
  // Only the name has changed since the lookup that found nothing, so the name alone makes the
  // match.
  EXPECT_EQ(std::make_shared<const VolumeIdentifier>(fields)->closestOnlineVolume({dateless}), dateless);
}

TEST_F(RestoreCommandTest, OwnershipMismatchesAreReportedAndNeverSwitched) {
  struct Case {
    const char* type;
    int32_t edict;
    int32_t byDefault;
    bool capturedOwners;
    const char* expected;  // a text of the log, or null for none of them
  };
  // An edict that was given wins over the default: vfat with the edict to restore warns although
  // the default is to disregard, and the reverse pair stays silent. Without an edict the default
  // decides, which is why exfat stays silent. On ext4 owners can be kept, so a message appears
  // only when the capture holds none.
  const Case cases[] = {
      {"vfat", RestoreCommand::kOwnershipNotGiven, RestoreCommand::kOwnershipRestore, true, "Owners cannot be kept"},
      {"vfat", RestoreCommand::kOwnershipRestore, RestoreCommand::kOwnershipDisregard, true, "Owners cannot be kept"},
      {"exfat", RestoreCommand::kOwnershipNotGiven, RestoreCommand::kOwnershipDisregard, true, nullptr},
      {"vfat", RestoreCommand::kOwnershipDisregard, RestoreCommand::kOwnershipRestore, true, nullptr},
      {"ext4", RestoreCommand::kOwnershipNotGiven, RestoreCommand::kOwnershipRestore, true, nullptr},
      {"ext4", RestoreCommand::kOwnershipNotGiven, RestoreCommand::kOwnershipRestore, false,
       "Ownership not changed"},
  };
  std::filesystem::create_directories(folder_.at("volume"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " edict " + std::to_string(c.edict));
    log_.logger()->flushed();
    // The log keeps growing over the cases. Its length, taken after a flush, marks where the lines
    // of this case begin, so an earlier warning cannot satisfy or spoil a later row.
    const size_t before = log_.logger()->text().size();
    auto command = RestoreCommand::make();
    command->setOwnershipEdict(c.edict);
    command->setDefaultOwnershipDecision(c.byDefault);
    auto volume = standInVolume(folder_.at("volume"), c.type);
    command->adjustVolumeOwnership(volume, c.capturedOwners);
    log_.logger()->flushed();
    const std::string text = log_.logger()->text().substr(before);
    if (c.expected) {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    } else {
      // Silence is checked against both messages, since either of them would be wrong for these
      // rows.
      EXPECT_EQ(text.find("Owners cannot be kept"), std::string::npos) << text;
      EXPECT_EQ(text.find("Ownership not changed"), std::string::npos) << text;
    }
    EXPECT_EQ(volume->cFilesystemType(), c.type);  // nothing was switched
  }
}

// Chosen folders of a captured tree are restored in place, on the volume they were
// captured from: the capture walks from that volume's mount point to the tree only, and
// the restore names nothing but folders inside the test's own temporary folder.
TEST_F(RestoreCommandTest, ChosenFoldersAreRestoredInPlace) {
  const std::string tree = folder_.at("tree");
  for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directories(tree + "/" + folder);
  writeFile(tree + "/a/changed.txt", "as captured");
  writeFile(tree + "/a/same.txt", "same");
  writeFile(tree + "/b/keep.txt", "bring me back");
  writeFile(tree + "/c/untouched.txt", "c");
  // This is the real volume holding the temporary folder, as the restore has to find it again from
  // its captured identity.
  auto volume = WBVolumeInfo::volumeInfoForPath(tree);
  ASSERT_TRUE(volume);
  const std::string mountPoint = volume->path();
  // For a mount point "/" and a tree at /tmp/x/tree this gives "tmp/x/tree", the folders that lead
  // from the volume's root to the tree.
  const std::string relative = std::filesystem::path(tree).lexically_relative(mountPoint).string();
  ASSERT_FALSE(relative.empty());
  // A path that starts with ".." would mean the tree is not below the mount point, and the lists
  // built from it would name something else.
  ASSERT_NE(relative.substr(0, 2), "..");

  const std::string archive = createArchive();
  testing::CaptureOptions options;
  // The processor gets the tree as its only path, which keeps a capture rooted at the mount point
  // from taking in the rest of the volume.
  options.makeProcessor = [&](std::shared_ptr<WBDirectory> directory, std::shared_ptr<CaptureContext> context) {
    return CatalogProcessor::make<CaptureSetProcessor>(directory, context,
                                                       std::vector<WBPathRef>{WBPath::pathWithPath(tree)});
  };
  testing::captureFolder(archive, mountPoint, options);
  // The copy must be made before the changes below, and cp -a keeps times and modes, so it can
  // serve as the expected state.
  ASSERT_EQ(std::system(("cp -a " + tree + " " + folder_.at("expected")).c_str()), 0);

  // The tree changes after the capture: a file added, one removed, one rewritten, and
  // a file added to a folder the restore does not name.
  writeFile(tree + "/a/extra.txt", "not captured");
  writeFile(tree + "/a/changed.txt", "changed since");
  std::filesystem::remove(tree + "/b/keep.txt");
  // Folder c was captured too but is not named for the restore, so this file must survive it.
  writeFile(tree + "/c/new.txt", "new");

  // One volume was captured, so both wildcards are unambiguous. With "tmp/x/tree" the prefix
  // becomes "*:*:tmp:x:tree", and ":a" or ":b" completes a list.
  std::string prefix = "*:*";
  for (const auto& part : std::filesystem::path(relative)) prefix += ":" + part.string();
  auto command = restoreCommand(archive, {prefix + ":b", prefix + ":a"});
  auto failure = runToEnd(command);
  ASSERT_FALSE(failure) << failure->what();

  // Folder times included: they are set after everything inside was written.
  for (const char* folder : {"a", "b"}) {
    const auto differences =
        TreeComparison::compare(folder_.at("expected") + "/" + folder, tree + "/" + folder, storeTimes());
    EXPECT_TRUE(differences.empty()) << folder << "\n" << TreeComparison::describe(differences);
  }
  // A restore that reached beyond the named folders would have removed this file or put c back as
  // captured.
  EXPECT_EQ(readFile(tree + "/c/new.txt"), "new");
  // Chosen folders put back in place end with owners disregarded, unlike the whole volume restored
  // above.
  EXPECT_EQ(command->defaultOwnershipDecision(), RestoreCommand::kOwnershipDisregard);
}

}  // namespace
}  // namespace kavrell
