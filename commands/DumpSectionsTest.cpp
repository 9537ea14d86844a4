// The sections of the structural dump over an archive made here: their text, masked of
// what depends on the machine and the moment (dates, the test folder, the host's name,
// volume identifiers, the lengths and positions of records that hold those); a damaged
// data file, whose dump prints what reads and then fails; and long sets that wrap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/FileSystemEventsBookmark.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewSessionPackage.h"
#include "commands/DumpCommand.h"
#include "commands/testing/CommandRoundTrip.h"
#include "platform/testing/TestSupport.h"
#include "processing/testing/SampleTree.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {
namespace {

using testing::SampleTree;

// Fixture for the tests of single dump sections. A test builds an archive from files in the source
// folder, runs a DumpCommand that writes into a text file beside it, and compares that text from
// behind the header on, masked where it depends on the machine.
class DumpSectionsTest : public testing::CommandRoundTripTest {
 protected:
  // "a" of 40,000 bytes, and "sub" with "b" and "c", captured once.
  void makeSmallArchive() {
    // A fatal assertion in a helper returns only from that helper, so the macro is needed to stop
    // here as well when the archive could not be made.
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    std::filesystem::create_directories(at("sub"));
    // With 40,000 bytes the file spans two data records, 32768 + 7232, while "b" and "c" take one
    // each. The package numbers and sizes the tests expect rest on these lengths and patterns.
    SampleTree::writeFile(at("a"), SampleTree::patternBytes(40000, 1));
    SampleTree::writeFile(at("sub/b"), "hello\n");
    SampleTree::writeFile(at("sub/c"), SampleTree::patternBytes(20, 2));
    // The dump prints the folder's mode as 0755(rwxr-xr-x). Setting it explicitly keeps the umask
    // of the test process out of the expected text.
    ASSERT_EQ(::chmod(source().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(at("sub").c_str(), 0755), 0);
    auto failure = capture();
    ASSERT_FALSE(failure) << failure->what();
  }

  std::string output() const { return place_.at("dump.txt"); }

  // The pairs are given as (set, flag word), the reverse of the argument order of setDumpFlags().
  // {{0, 0x0EF0}} thus means the word 0x0EF0 for set 0, and several pairs put several sets into
  // one dump.
  std::shared_ptr<DumpCommand> dumpCommand(const std::vector<std::pair<int64_t, uint16_t>>& flags) {
    auto command = DumpCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setOutputFile(output());
    for (const auto& [set, word] : flags) command->setDumpFlags(word, set);
    return command;
  }

  // The text of a dump that succeeded, from the line after the header on.
  std::string sections(const std::shared_ptr<DumpCommand>& command) {
    // The output is read only after the command has ended. The message is evaluated only when the
    // expectation fails, so a null failure is not dereferenced here.
    auto failure = runToEnd(command);
    EXPECT_FALSE(failure) << failure->what();
    return afterHeader(testing::readFile(output()));
  }

  // The header ends with the archive's status; the sections begin with empty lines.
  static std::string afterHeader(const std::string& text) {
    // The first empty line lies within the header and the second one ends it. The cut keeps one
    // newline of the second: "H\n\nS\n\ndata:\n" gives "\ndata:\n", which is why the expected
    // texts begin with an empty line. A dump without sections has no second empty line and gives
    // "".
    const size_t status = text.find("\n\n");
    if (status == std::string::npos) return "";
    const size_t sections = text.find("\n\n", status + 2);
    return sections == std::string::npos ? "" : text.substr(sections + 1);
  }

  // Replaces what varies between machines and runs with fixed marks and leaves the rest to be
  // compared literally. A test that wants to check a date or a position must not send its text
  // through here.
  std::string masked(std::string text) const {
    auto replace = [&text](const std::string& pattern, const std::string& by) {
      text = std::regex_replace(text, std::regex(pattern), by);
    };
    replace(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})", "<date>");
    // Only a quoted path with "/source" in it matches, and what follows is kept: ".../source/sub"
    // becomes "<source>/sub". The bare name "source" in the names section has no slash and stays
    // as it is.
    replace(R"("[^"\n]*/source(/[^"\n]*)?")", "\"<source>$1\"");
    replace(R"(<<[^>\n]*>>)", "<<id>>");
    replace(R"(uid=\d+\([^)\n]*\) gid=\d+\([^)\n]*\))", "uid=<user> gid=<group>");
    replace(R"(client \d+ "[^"\n]*")", "client <n> \"<host>\"");
    replace(R"(client "[^"\n]*")", "client \"<host>\"");
    replace(R"(volume "[^"\n]*")", "volume \"<volume>\"");
    // Records that hold names of the machine or the test folder vary in length, and so
    // do the positions of the records behind them.
    replace(R"(\[ *\d+\]: (#\d+ \[[^\]\n]*\] (File|Directory|Session)Package))", "[<len>]: $1");
    // Each position goes, for data records too, because a record behind one of varying length
    // moves with it. The lengths of data records are not masked above and remain checked.
    replace(R"(-> +\d+ \(0x[0-9a-f]{12}\))", "-> <position>");
    // The layer index's envelopes follow records that name the test folder.
    replace(R"(envelope offset \d+)", "envelope offset <position>");
    return text;
  }

  // The subtree of the captured folder in a printed layer tree, without the prefix of
  // the folders above it.
  static std::string sourceSubtree(const std::string& tree, size_t from = 0) {
    // Works line by line: the first line that contains "source (" sets the prefix, and the lines
    // after it belong to the subtree as long as they begin with that prefix and go on with
    // something other than a space. The first line that does not ends the walk. `from` must lie
    // within the text, since substr() throws beyond its end.
    std::istringstream in(tree.substr(from));
    std::string line;
    std::string prefix;
    std::string subtree;
    bool inside = false;
    while (std::getline(in, line)) {
      if (!inside) {
        const size_t at = line.find("source (");
        if (at == std::string::npos) continue;
        prefix = line.substr(0, at);
        inside = true;
      } else if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0 ||
                 line[prefix.size()] == ' ') {
        break;
      }
      // The units cycle with the depth, which depends on where the test folder lies: each
      // becomes "|  " here.
      std::string rest = line.substr(prefix.size());
      size_t units = 0;
      // Counts the indentation units behind the prefix, each a "|", ":" or "." with two spaces.
      // The size check comes first so that the index stays inside the line. For example ":  .  b"
      // has two units and becomes "|  |  b".
      while (rest.size() >= 3 * (units + 1) && std::string("|:.").find(rest[3 * units]) != std::string::npos &&
             rest.compare(3 * units + 1, 2, "  ") == 0) {
        ++units;
      }
      std::string normal;
      for (size_t i = 0; i < units; ++i) normal += "|  ";
      subtree += normal + rest.substr(3 * units) + "\n";
    }
    return subtree;
  }
};

// Pins the whole text of the sections for one small capture, so that a change in the format, in
// the order of records or in the numbering shows up. The numbers agree across sections: "a" is #8
// in the data, the offsets, the names and both layer trees.
TEST_F(DumpSectionsTest, SectionsOfASmallArchive) {
  ASSERT_NO_FATAL_FAILURE(makeSmallArchive());
  const std::string data = masked(sections(dumpCommand({{0, 0x0EF0}})));
  // The contents of a folder come before its own record: "b", "c" and "sub", then "a" and
  // "source", and the session last. The lengths shown for data records are the content plus 16
  // bytes, rounded up to a multiple of 8: 6 gives 24, 20 gives 40 and 32768 gives 32784. The
  // aggregate sizes add up as 6 + 20 = 26 for "sub" and 26 + 40000 = 40026 for "source".
  EXPECT_EQ(data,
"\n"
            "data:\n"
            "[    24]: #01 [] DataPackage 6 bytes {0xf5873cd9eb00f496}\n"
            "[    40]: #02 [] DataPackage 20 bytes {0xb1e41f027d29de34}\n"
            "[<len>]: #03 [meta] FilePackage \"b\"\n"
            "           captured <date>\n"
            "           created=<date> modified=<date> attributes=<date>\n"
            "           uid=<user> gid=<group> access=0x00 mode=0644(rw-r--r--) acl=(null)\n"
            "           encoding hint=0\n"
            "           file flags 00000000\n"
            "           fork '' [6]: 1 package 1\n"
            "[<len>]: #04 [meta] FilePackage \"c\"\n"
            "           captured <date>\n"
            "           created=<date> modified=<date> attributes=<date>\n"
            "           uid=<user> gid=<group> access=0x00 mode=0644(rw-r--r--) acl=(null)\n"
            "           encoding hint=0\n"
            "           file flags 00000000\n"
            "           fork '' [20]: 1 package 2\n"
            "[<len>]: #05 [meta,icon] DirectoryPackage session 2, \"<source>/sub\"\n"
            "           captured <date>\n"
            "           created=<date> modified=<date> attributes=<date>\n"
            "           uid=<user> gid=<group> access=0x00 mode=0755(rwxr-xr-x) acl=(null)\n"
            "           encoding hint=0\n"
            "           directory flags 00000000\n"
            "           files: PackageNumberSet(2 pkgs, 1 clusters, avg 2.0) [0: 3, 4]\n"
            "           aggregate size=26\n"
            "           icon=4294967041\n"
            "           display=container\n"
            "[ 32784]: #06 [] DataPackage 32768 bytes {0x04b593d8c8e707a6}\n"
            "[  7248]: #07 [] DataPackage 7232 bytes {0x68be5accea825c11}\n"
            "[<len>]: #08 [meta] FilePackage \"a\"\n"
            "           captured <date>\n"
            "           created=<date> modified=<date> attributes=<date>\n"
            "           uid=<user> gid=<group> access=0x00 mode=0644(rw-r--r--) acl=(null)\n"
            "           encoding hint=0\n"
            "           file flags 00000000\n"
            "           fork '' [40000]: 2 packages 6 7\n"
            "[<len>]: #09 [meta,icon] DirectoryPackage session 2, \"<source>\"\n"
            "           captured <date>\n"
            "           created=<date> modified=<date> attributes=<date>\n"
            "           uid=<user> gid=<group> access=0x00 mode=0755(rwxr-xr-x) acl=(null)\n"
            "           encoding hint=0\n"
            "           directory flags 00000000\n"
            "           files: PackageNumberSet(1 pkgs, 1 clusters, avg 1.0) [0: 8]\n"
            "           aggregate size=40026\n"
            "           icon=4294967041\n"
            "           display=container\n"
            "[ 87064]: #10 [] DataPackage 87048 bytes {0xd714a21a436a2d9c}\n"
            "[<len>]: #11 [] SessionPackage 2\n"
            "           date=<date> items=5 size=40026\n"
            "           client <n> \"<host>\", icon=10\n");
  // By package number every record comes out the same, in the same order.
  EXPECT_EQ(masked(sections(dumpCommand({{0, 0x0EF1}}))), data);

  // Four sets in one dump, each opened by two empty lines. Eleven records are in the index and
  // free numbers begin at 512, which leaves 512 - 11 = 501 unused. The five data records 1, 2, 6,
  // 7 and 10 stand in the adjunct hash entries while the hash table itself is still empty, and the
  // negative map shows five marks as well. The five names belong to the file and directory
  // records; data and session records have none.
  EXPECT_EQ(masked(sections(dumpCommand({{1, 0x0007}, {2, 0x001F}, {4, 0x000B}, {5, 0x0003}}))),
            "\n"
            "\n"
            "offsets:\n"
            "     1 -> <position> Data\n"
            "     2 -> <position> Data\n"
            "     3 -> <position> File\n"
            "     4 -> <position> File\n"
            "     5 -> <position> Directory\n"
            "     6 -> <position> Data\n"
            "     7 -> <position> Data\n"
            "     8 -> <position> File\n"
            "     9 -> <position> Directory\n"
            "    10 -> <position> Data\n"
            "    11 -> <position> Other\n"
            "adjunct offsets:\n"
            "package numbers in index: 11\n"
            "package numbers in adjunct index: 0\n"
            "package numbers unused: 501\n"
            "free numbers begin at: 512\n"
            "next available package number: 12\n"
            "highest package number: 12\n"
            "\n"
            "\n"
            "hash table:\n"
            "\n"
            "adjunct hash entries:\n"
            "        0: {0xf5873cd9eb00f496} 1\n"
            "        1: {0xb1e41f027d29de34} 2\n"
            "        2: {0x04b593d8c8e707a6} 6\n"
            "        3: {0x68be5accea825c11} 7\n"
            "        4: {0xd714a21a436a2d9c} 10\n"
            "\n"
            "hash entries: 0 (0+0)\n"
            "hash file size: 1024\n"
            "full: 0.0%\n"
            "\n"
            "\n"
            "unhashed entries: 0 entries in 0 sets\n"
            "\n"
            "negative map: 16384 bits\n"
            "00000a40: ________ ________ ________ ________ ________ ________ ______*_ ________\n"
            "00001240: ________ ________ ________ _*______ ________ ________ ________ ________\n"
            "00001940: ________ ________ ________ ________ *_______ ________ ________ ________\n"
            "00002600: ________ ________ ________ ________ _______* ________ ________ ________\n"
            "00003d40: ________ ______*_ ________ ________ ________ ________ ________ ________\n"
            "\n"
            "\n"
            "fill map:\n"
            "\n"
            "size map:\n"
            "fill map summary:\n"
            "    0 holes in fill map\n"
            "    0 buckets in size map\n"
            "    0 bytes free\n"
            "\n"
            "\n"
            "names: class=PackageNames, file=filename.index, names=5, duplicates=0\n"
            "     3: f \"b\"\n"
            "     4: f \"c\"\n"
            "     5: d \"sub\"\n"
            "     8: f \"a\"\n"
            "     9: d \"source\"\n"
            "\n"
            "\n"
            "names: class=PackageDisplayNames, file=displayname.index, names=0, duplicates=0\n");

  // The layers are dumped apart from the other sets because their trees also show the folders
  // above the test folder, which differ between machines. Only the list before the first tree is
  // compared as a whole; the trees are compared through sourceSubtree().
  const std::string layers = sections(dumpCommand({{3, 0x001F}}));
  EXPECT_EQ(masked(layers.substr(0, layers.find("\nlayer 1,"))),
            "\n"
            "\n"
            "layers:\n"
            "layer   1: session #2(0), envelope offset <position>\n");
  // The composite tree is printed after the tree of the single layer. A search from the start
  // therefore finds the layer's own "source", and one from this position finds the composite's.
  // The assertion below is needed because substr() would throw on npos.
  const size_t composite = layers.find("composite layer");
  ASSERT_NE(composite, std::string::npos);
  EXPECT_EQ(masked(sourceSubtree(layers)),
            "source (directory #9)\n"
            "|  {LayerDirectoryPackageDetails}\n"
            "|  a                                #000008 mod=<date> length=40000, session=2\n"
            "|  sub (directory #5)\n"
            "|  |  {LayerDirectoryPackageDetails}\n"
            "|  |  b                                #000003 mod=<date> length=6, session=2\n"
            "|  |  c                                #000004 mod=<date> length=20, session=2\n");
  // In the composite the folders read "(composite)" instead of a directory number, while the files
  // still show the number of their record and the session they come from.
  EXPECT_EQ(masked(sourceSubtree(layers, composite)),
            "source (composite)\n"
            "|  {LayerCompositeDetails}\n"
            "|  a                                #000008 mod=<date> length=40000, session=2\n"
            "|  sub (composite)\n"
            "|  |  {LayerCompositeDetails}\n"
            "|  |  b                                #000003 mod=<date> length=6, session=2\n"
            "|  |  c                                #000004 mod=<date> length=20, session=2\n");
}

// Every line of the text ends; none was cut off by a failure.
void expectWholeLines(const std::string& text) {
  // Calling back() on an empty string is undefined, so the emptiness check has to be fatal. It
  // leaves only this function; the calling test goes on.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

// A session whose capture followed file-system events: one line per volume, in the
// order of the volume identifiers, with the last event, the time stamp, the date the
// history rests on (or "(independent)"), the watched and the ignored paths.
TEST_F(DumpSectionsTest, ASessionWithEventBookmarksPrintsOneLinePerVolume) {
  // The session record is written by hand here instead of by a capture, so that the volumes, event
  // numbers and dates are known exactly.
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  const PlistDate made{std::chrono::seconds(1800000000)};  // 2027-01-15 08:00:00 UTC
  using Paths = std::vector<std::string>;
  auto independent = std::make_shared<FileSystemEventsBookmark>("VOL-A", 42, Paths{"/home/u", "/srv"}, made);
  // The largest 64-bit event number shows that it prints unsigned, as 18446744073709551615. This
  // bookmark has no watched paths, which must come out as "paths=()".
  auto dependent = std::make_shared<FileSystemEventsBookmark>("VOL-B", UINT64_MAX, Paths{}, made);
  // One day before `made`, so the expected text shows 2027-01-14 after the arrow. The other
  // bookmark gets no such date and prints "(independent)".
  dependent->setDependentDate(made - std::chrono::hours(24));
  dependent->setIgnoredPaths({"/home/u/cache", "/tmp"});

  auto package = RepositoryPackage::makeWithRepositoryPath(archive());
  package->prepareWithMode(PreparationMode::captureWithDataHash());
  auto layer = LayerSession::make();
  // The layer and the package sink share this one set of references. The sink gets it before the
  // record is written and lets go of it again before the package is finished.
  auto references = BigPackageSet::make();
  layer->setPackageReferences(references);
  auto sink = package->packageStore()->packageSink();
  sink->setPackageReferences(references);
  NewSessionPackage record(sink->envelopeSink());
  record.setSessionID(package->layerSet()->makeSessionIdentifier());
  record.setSessionStats(std::make_shared<CaptureStatistics>());
  // Added in reverse, VOL-B before VOL-A, so that the expected order can only come from sorting by
  // volume identifier and not from the order of adding.
  record.addBookmarks({dependent, independent});
  package->packageStore()->writePackage(record);
  // The number is taken from the record after writePackage(), and the layer is given it before it
  // joins the layer set.
  layer->setSessionPackageNumber(record.number());
  package->layerSet()->addNewLayer(layer);
  sink->setPackageReferences(nullptr);
  package->finish();
  package->close();

  std::string text = sections(dumpCommand({{0, 0x0880}}));
  // Narrower masks than masked(), which would also replace the dates inside the bookmark lines,
  // and those are what this test checks. Only the record's length and the session's own "date="
  // are hidden; the pattern takes the day, the time and the zone as three words.
  text = std::regex_replace(text, std::regex(R"(\[ *\d+\]: )"), "[<len>]: ");
  text = std::regex_replace(text, std::regex(R"(date=\S+ \S+ \S+ )"), "date=<date> ");
  EXPECT_EQ(text,
            "\n"
            "data:\n"
            "[<len>]: #1 [fsevents] SessionPackage 2\n"
            "           date=<date> items=0 size=0\n"
            "           bookmark VOL-A, event=42, 2027-01-15 08:00:00 +0000 -> (independent), "
            "paths=(\"/home/u\",\"/srv\"), ignored=()\n"
            "           bookmark VOL-B, event=18446744073709551615, 2027-01-15 08:00:00 +0000 -> "
            "2027-01-14 08:00:00 +0000, paths=(), ignored=(\"/home/u/cache\",\"/tmp\")\n");
}

// Covers both ways of walking the data over the same damage. By position the dump ends at the bad
// record; by package number it can step past it but still reports a failure at the end.
TEST_F(DumpSectionsTest, ADamagedRecordEndsTheDataSectionAfterWhatReads) {
  ASSERT_NO_FATAL_FAILURE(makeSmallArchive());
  // A byte of the first block of "a" flipped: the walk by position stops there.
  const std::string dataFile = archive() + "/repository.data";
  const std::string before = testing::readFile(dataFile);
  // The start of the pattern finds where the content of "a" lies in the data file, without any
  // knowledge of the record layout.
  const size_t block = before.find(SampleTree::patternBytes(64, 1));
  ASSERT_NE(block, std::string::npos);
  {
    // Opened for reading and writing so that the file is not truncated. The stream closes at the
    // end of this block, which writes the byte out before the dump reads the file.
    std::fstream file(dataFile, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(block + 1000));
    // Flipping one bit always changes the byte, whatever it was, and leaves the file's length as
    // it is. Offset 1000 lies well inside the first block of 32768 bytes, which is record #6.
    file.put(char(before[block + 1000] ^ 0x20));
  }
  auto byPosition = dumpCommand({{0, 0x00F0}});
  auto failure = runToEnd(byPosition);
  // Fatal, because the next line dereferences the failure.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Data) << failure->what();
  const std::string text = testing::readFile(output());
  expectWholeLines(text);
  // Records #1 to #5 lie before the damage, so #5 is the last one that must be in the text.
  // Neither the damaged #6 nor the session record #11 at the end may appear.
  EXPECT_NE(text.find("#05 [meta,icon] DirectoryPackage"), std::string::npos) << text;
  EXPECT_EQ(text.find("#06 "), std::string::npos) << text;
  EXPECT_EQ(text.find("#11 "), std::string::npos) << text;

  // Walking by package number, the damaged record fails and the others still come out.
  auto byPackage = dumpCommand({{0, 0x00F1}});
  failure = runToEnd(byPackage);
  ASSERT_TRUE(failure);
  const std::string numbered = testing::readFile(output());
  expectWholeLines(numbered);
  EXPECT_NE(numbered.find("#05 [meta,icon] DirectoryPackage"), std::string::npos) << numbered;
  EXPECT_EQ(numbered.find("#06 "), std::string::npos) << numbered;
}

TEST_F(DumpSectionsTest, ARecordThatCannotBeDecodedEndsTheSectionOnceRunningJobsEnd) {
  ASSERT_NO_FATAL_FAILURE(makeSmallArchive());
  // Without a reader for file records every file record fails in its job.
  const auto fileReader = ContentPackage::readerClassForType(kPackageTypeFile);
  // Registration holds for the whole process, so the saved reader is put back right after the run
  // and before the first assertion that could leave the test. Otherwise later tests could not read
  // file records either.
  ContentPackage::registerReaderClass(kPackageTypeFile, nullptr);
  auto command = dumpCommand({{0, 0x0EF1}});
  auto failure = runToEnd(command);
  ContentPackage::registerReaderClass(kPackageTypeFile, fileReader);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "invalid package type");
  const std::string text = testing::readFile(output());
  expectWholeLines(text);
  // The records before the first file record are out whole; no file record is.
  EXPECT_NE(text.find("#01 [] DataPackage 6 bytes {0xf5873cd9eb00f496}\n"), std::string::npos) << text;
  // Records #1 and #2 are data and come before #3, the first file record. Their lines must be
  // there whole even though the failure arises in a job for a later record.
  EXPECT_NE(text.find("#02 [] DataPackage 20 bytes {0xb1e41f027d29de34}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("FilePackage"), std::string::npos) << text;

  // The same command class runs again in this process, undisturbed.
  EXPECT_NE(sections(dumpCommand({{0, 0x0020}})).find("FilePackage \"a\""), std::string::npos);
}

TEST_F(DumpSectionsTest, ACutDataFileIsRefusedWithoutOutputOfRecords) {
  ASSERT_NO_FATAL_FAILURE(makeSmallArchive());
  const std::string dataFile = archive() + "/repository.data";
  const auto length = std::filesystem::file_size(dataFile);
  // Unlike a flipped byte, which is met only when the walk reaches its record, a file 100 bytes
  // too short stops the dump before the section begins: not even the heading "data:" is in the
  // output.
  std::filesystem::resize_file(dataFile, length - 100);
  auto command = dumpCommand({{0, 0x00F0}});
  auto failure = runToEnd(command);
  ASSERT_TRUE(failure);
  EXPECT_EQ(testing::readFile(output()).find("data:"), std::string::npos);
}

TEST_F(DumpSectionsTest, EnumeratedSetsWrapBeforeColumn352UnderTheSet) {
  ASSERT_NO_FATAL_FAILURE(makeArchive());
  // 150 files in one folder give its record a set of 150 numbers, long enough for the line to wrap
  // at least twice once the sets are enumerated.
  for (int i = 0; i < 150; ++i) SampleTree::writeFile(at("f" + std::to_string(i)), std::to_string(i));
  auto failure = capture();
  ASSERT_FALSE(failure) << failure->what();
  auto command = dumpCommand({{0, 0x0440}});
  command->setEnumerateSets(true);
  const std::string text = sections(command);
  const size_t files = text.find("files: ");
  ASSERT_NE(files, std::string::npos) << text;
  // Goes back to the start of the line that holds "files: ". Without a newline before it, rfind()
  // returns npos and the added 1 wraps to 0, the start of the text.
  const size_t lineStart = text.rfind('\n', files) + 1;
  std::istringstream in(text.substr(lineStart));
  std::string first;
  std::getline(in, first);
  // "files: PackageNumberSet(...) n, n, ...": the lines go on under the set's summary,
  // where the set begins; the numbers begin after the summary.
  const size_t column = first.find("PackageNumberSet(");
  // Skips the summary in parentheses, which has commas of its own, as in "(2 pkgs, 1 clusters, avg
  // 2.0)". They would otherwise be counted as numbers below.
  const size_t numbersStart = first.find(") ") + 2;
  std::vector<std::string> lines = {first};
  // A line belongs to the set if it has a digit exactly at the set's column and a space before it;
  // the next field of the record ends the loop. The length is tested first so that both indexes
  // are valid, and the cast is needed because isdigit() is undefined for negative values.
  for (std::string line; std::getline(in, line) && line.size() > column && line[column - 1] == ' ' &&
                         std::isdigit(static_cast<unsigned char>(line[column]));) {
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 3u) << text;
  size_t numbers = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), DumpCommand::kWrapColumn) << lines[i];
    if (i > 0) {
      EXPECT_EQ(lines[i].find_first_not_of(' '), column) << lines[i];
    }
    // A line that is continued ends with a number and not with the comma, so the last line is the
    // only one left out of this check.
    if (i + 1 < lines.size()) {
      EXPECT_NE(lines[i].back(), ',') << lines[i];
    }
    // With no comma at the line's end, a line holds one number more than it has commas: "3, 5, 7"
    // has two commas and three numbers. The sum over the lines must be 150, which shows that no
    // number is lost or printed twice at a break.
    numbers += size_t(std::count(lines[i].begin() + long(i == 0 ? numbersStart : 0), lines[i].end(), ',')) + 1;
  }
  EXPECT_EQ(numbers, 150u);
}

TEST_F(DumpSectionsTest, TheStackSectionPrintsTheChosenStacksConfiguration) {
  ASSERT_NO_FATAL_FAILURE(makeSmallArchive());
  // No stack chosen: nothing, even with every flag of the set.
  EXPECT_EQ(sections(dumpCommand({{6, 0x003F}})), "");

  const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  auto config = StackConfiguration::make(uuid);
  // The configuration has to lie inside the archive, under the file name derived from the
  // identifier, and the path must be set before save(). The dump is then given only the
  // identifier.
  config->setFileInRepository(WBPath::pathWithPath(archive() + "/" + StackConfiguration::filenameForIdentifier(uuid)));
  config->setKeepCount(3);
  config->setKeepDuration(4);
  config->save();
  auto command = dumpCommand({{6, 0x0005}});
  command->setStack(uuid);
  const std::string text = masked(sections(command));
  // The name and the container are left open, but "." does not match a newline, so the type, the
  // name, the container and the identifier must all stand on one line. The parentheses are escaped
  // to be taken literally.
  EXPECT_TRUE(std::regex_search(text, std::regex("\n\nstack: type=0\\(None\\), name=.*, container=.*, uuid=" +
                                                  uuid + "\n")))
      << text;
  EXPECT_NE(text.find("\n    container: None.klstack ("), std::string::npos) << text;
  EXPECT_NE(text.find("\n    keep: "), std::string::npos) << text;
  EXPECT_EQ(text.find("wait: "), std::string::npos) << text;
  EXPECT_NE(text.find("\ncached state:\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavrell
