/*
 * Damages a data file and its companions on disk, then checks that CorrectedFileContent gives back
 * the written bytes or reports a failure, and which files it mends on the way. The fixture gives a
 * test its own folder; a typical test writes an archive and closes it, changes bytes through plain
 * file calls, then opens a fresh content object and reads, re-reads or writes through it. Random
 * test data are made again from the same seed, so an expected value can be rebuilt instead of
 * kept. Modes such as rewriting, code verification or regeneration belong to one content object,
 * so they are set after opening and before the read they should affect.
 */
#include "repository/io/CorrectedFileContent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "foundation/ByteOrder.h"
#include "foundation/WBPath.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "repository/io/testing/ContentTestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;

// Bytes of file data covered by one set of code blocks: 32 blocks of 4 KiB at level 1, 16 of 8 KiB
// at level 4, 8 of 16 KiB at level 28. Stripe n therefore starts at n * kStripe in the data file
// at these levels, while its code block starts at n * blockSize in each code file.
constexpr uint64_t kStripe = 131072;

using testing::fileBytes;
using testing::randomBytes;

// Throws when the file does not exist, so a missing companion fails the test instead of counting
// as length 0.
uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

// Overwrites bytes of a file in place, behind the content's back.
void patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Opening with both in and out keeps the existing contents; out alone would empty the file
  // first. This mode does not create a file, so the path has to exist already. The bytes are
  // flushed when the stream goes out of scope, before the caller reopens the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Zeros count as damage because the tests fill their files with random bytes, so the stored
// checksum no longer fits. The default length is one block at the 4 KiB levels; tests at levels
// with larger blocks pass their own length. No checksum or code is updated to match.
void zeroBlock(const std::string& path, uint64_t offset, uint64_t length = 4096) {
  patchFile(path, offset, std::vector<uint8_t>(length, 0));
}

// Changes the length of this one file and leaves its companions as they were, which is how tests
// make lengths that disagree.
void truncateFile(const std::string& path, uint64_t length) { std::filesystem::resize_file(path, length); }

// Lists one directory level, subdirectories included by name but not entered. Returning a set
// makes comparisons independent of the order in which the file system lists entries.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Each test runs on a new fixture object and so on a new folder, which lets them all use the same
// file name. Tests that loop over levels share one folder between rounds and clear it themselves
// where leftovers would matter.
class CorrectedFileContentTest : public ::testing::Test {
 protected:
  // The part before the extension, "repository", is also what codePath and the expected companion
  // names start with; they have to change together.
  std::string dataPath() const { return folder.at("repository.data"); }

  // Makes an unopened object for the data path. Level and file have to agree: the level decides
  // the block size, the number of codes and the companion names the object will look for.
  std::shared_ptr<CorrectedFileContent> content(int64_t level) const {
    auto made = CorrectedFileContent::correctedContentForPath(WBPath::pathWithPath(dataPath()),
                                                              CorrectionConfigurationForLevel(0, level));
    return correctableContent(made);
  }

  // A data file of the level holding `data`, closed again.
  void writeArchive(int64_t level, const std::vector<uint8_t>& data) const {
    auto file = content(level);
    file->createAndOpen(O_RDWR, 0644);
    file->writeAtPosition(0, data.data(), data.size());
    // Closing comes before any look at the files on disk, because a short last stripe is held in a
    // buffer until then and its codes would not be complete.
    file->close();
  }

  // Every call makes a new object, so no buffered stripe or mode from an earlier one hides what is
  // on disk. It opens for writing because repairs and regeneration change the data file and its
  // companions.
  std::shared_ptr<CorrectedFileContent> openForUpdate(int64_t level) const {
    auto file = content(level);
    file->open(O_RDWR);
    return file;
  }

  // Index counts from 0 to codeCount - 1, one file for each code of the level. Block n of that
  // file belongs to stripe n.
  std::string codePath(int64_t level, uint32_t index) const {
    return folder.at(CorrectionCodeFileName("repository", *CorrectionConfigurationForLevel(0, level), index));
  }

  // Cuts the result to the number of bytes the read returned. Asking for more than the file holds
  // therefore checks its end as well: a comparison with the expected vector fails on one byte too
  // many or too few.
  std::vector<uint8_t> readAll(CorrectedFileContent& file, size_t length) const {
    std::vector<uint8_t> bytes(length);
    size_t got = file.readAtPosition(0, bytes.data(), length);
    bytes.resize(got);
    return bytes;
  }

  // Captures log output, so that tests can look for the message a repair leaves behind.
  testing::SharedCaptureLogr log;
  TemporaryFolder folder{"corrected"};
};

// ---- Files, names and sizes ----

TEST_F(CorrectedFileContentTest, CompanionFilesAndTheirSizesForEachLevel) {
  struct Case {
    int64_t level;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {1,
       {"repository.data", "repository_4k.checksum32", "repository_p4w8k32m1.0.reed_sol",
        "repository_p4w8k32m1.0_4k.checksum32"}},
      {2,
       {"repository.data", "repository_4k.checksum32", "repository_p4w8k32m2.0.anvin_reed_sol",
        "repository_p4w8k32m2.0_4k.checksum32", "repository_p4w8k32m2.1.anvin_reed_sol",
        "repository_p4w8k32m2.1_4k.checksum32"}},
      {4,
       {"repository.data", "repository_8k.checksum32", "repository_p8w8k16m2.0.anvin_reed_sol",
        "repository_p8w8k16m2.0_8k.checksum32", "repository_p8w8k16m2.1.anvin_reed_sol",
        "repository_p8w8k16m2.1_8k.checksum32"}},
      {12,
       {"repository.data", "repository_16k.checksum32", "repository_p16w8k8m3.0.reed_sol",
        "repository_p16w8k8m3.0_16k.checksum32", "repository_p16w8k8m3.1.reed_sol",
        "repository_p16w8k8m3.1_16k.checksum32", "repository_p16w8k8m3.2.reed_sol",
        "repository_p16w8k8m3.2_16k.checksum32"}},
  };
  const uint64_t length = 3 * kStripe + 5000;  // four stripes, the last one short
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    // Companion names differ between levels, so files left from the previous round would show up
    // in the exact comparison of names below.
    for (const auto& name : namesIn(folder.path())) std::filesystem::remove(folder.at(name));
    writeArchive(c.level, randomBytes(length, 3));
    EXPECT_EQ(namesIn(folder.path()), c.names);
    auto conf = *CorrectionConfigurationForLevel(0, c.level);
    uint64_t block = conf.blockSize;
    std::string checksumName = "repository_" + std::to_string(block / 1024) + "k.checksum32";
    // One 4-byte checksum for each block begun, the partial last one included. The length is
    // 398216 bytes: with 4 KiB blocks that is 96 + 2 = 98 entries and 392 bytes, with 8 KiB blocks
    // 49 entries and 196 bytes.
    EXPECT_EQ(fileSize(folder.at(checksumName)), 4 * ((length + block - 1) / block));
    for (uint32_t i = 0; i < conf.codeCount; ++i) {
      // A short last stripe still gets a full code block, so four stripes give four blocks in
      // every code file, though the last stripe holds just 5000 bytes of data.
      EXPECT_EQ(fileSize(codePath(c.level, i)), 4 * block);
      std::string codeChecksum = CorrectionCodeFileName("repository", conf, i);
      // Only the last extension is dropped, since the dot before the code's index belongs to the
      // stem: "repository_p4w8k32m1.0.reed_sol" becomes "repository_p4w8k32m1.0_4k.checksum32".
      // Searching for the first dot would lose the index and give both codes of level 2 the same
      // name.
      codeChecksum = codeChecksum.substr(0, codeChecksum.rfind('.')) + "_" + std::to_string(block / 1024) +
                     "k.checksum32";
      // Four code blocks with a 4-byte checksum each, whatever the block size.
      EXPECT_EQ(fileSize(folder.at(codeChecksum)), 16u);
    }
    auto file = openForUpdate(c.level);
    EXPECT_NO_THROW(file->validateCompanions());
    EXPECT_EQ(readAll(*file, length + 100), randomBytes(length, 3));
    file->close();
  }
}

TEST_F(CorrectedFileContentTest, LongWriteCodesEveryStripeAcrossBatches) {
  // At level 28 (k = 8, m = 7, 16 KiB blocks) code blocks are gathered nine stripes at a
  // time: the 18 whole stripes of one write fill two batches; the short last one is buffered.
  const auto original = randomBytes(19 * kStripe - 1000, 5);
  writeArchive(28, original);
  auto file = openForUpdate(28);
  EXPECT_NO_THROW(file->validateCompanions());
  // Makes the read compare data with codes too. Without it, intact data would read back correctly
  // even if a batch had stored wrong code blocks.
  file->setValidateCorrectionCodes(true);
  EXPECT_EQ(readAll(*file, original.size()), original);
  file->close();
  // Stripe 17 is the last whole stripe, at the end of the second batch. Zeroing blocks 1 to 7
  // leaves one data block of eight, so the read succeeds only if all seven of its codes were
  // stored correctly.
  zeroBlock(dataPath(), 17 * kStripe + 16384, 7 * 16384);  // seven blocks of stripe 17
  auto damaged = openForUpdate(28);
  EXPECT_EQ(readAll(*damaged, original.size()), original);
}

TEST_F(CorrectedFileContentTest, OneByteFileHasOneStripeOfCodeOverZeros) {
  writeArchive(1, {0x5A});
  EXPECT_EQ(fileSize(dataPath()), 1u);
  EXPECT_EQ(fileSize(folder.at("repository_4k.checksum32")), 4u);
  EXPECT_EQ(fileSize(codePath(1, 0)), 4096u);
  EXPECT_EQ(fileSize(folder.at("repository_p4w8k32m1.0_4k.checksum32")), 4u);

  // The stored code is the code of the byte followed by zeros.
  std::vector<uint8_t> stripe(kStripe, 0);
  stripe[0] = 0x5A;
  std::vector<uint8_t> code(4096);
  // Computes the expected code apart from the file content. The coder works on buffers supplied by
  // the caller: all 32 data blocks and the one code block have to be set before generateCodeBlocks
  // runs, and they must stay alive until it returns.
  auto coder = CorrectionCoder::bestCoderForConfiguration(*CorrectionConfigurationForLevel(0, 1));
  for (uint32_t j = 0; j < 32; ++j) coder->setBufferForDevice(stripe.data() + j * 4096, j);
  coder->setBufferForCode(code.data(), 0);
  coder->generateCodeBlocks();
  EXPECT_EQ(fileBytes(codePath(1, 0)), code);
}

// Two checks of different strictness. The static one knows only the data file's name and accepts
// the companions of different levels; the one on an object also demands its own configuration, so
// at level 1 a well-formed name with m3 is refused.
TEST_F(CorrectedFileContentTest, CompanionNames) {
  struct Case {
    const char* name;
    bool companion;
  };
  const Case cases[] = {
      {"repository_p4w8k32m1.0.reed_sol", true},
      {"repository_p8w8k16m2.1.anvin_reed_sol", true},
      {"repository_p4w8k32m1.0_4k.checksum32", true},
      {"repository_16k.checksum32", true},
      {"repository_p4w8k32m1.reed_sol", false},
      {"repository_p4w8k32m1.0.reed_sol2", false},
      {"repository_p4w8k32m1.0.cauchy", false},
      {"other_p4w8k32m1.0.reed_sol", false},
      {"repository_p4w8k32m1.0_4k.checksum32x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CorrectedFileContent::nameCouldBeCompanionTo(c.name, "repository.data"), c.companion) << c.name;
  }
  auto file = content(1);
  EXPECT_TRUE(file->nameIsCompanion("repository_p4w8k32m1.0.reed_sol"));
  EXPECT_TRUE(file->nameIsCompanion("repository_p4w8k32m1.0_4k.checksum32"));
  EXPECT_TRUE(file->nameIsCompanion("repository_4k.checksum32"));
  EXPECT_FALSE(file->nameIsCompanion("repository_p4w8k32m3.0.reed_sol"));
}

TEST_F(CorrectedFileContentTest, DiscoveryFindsTheConfigurationWhoseCodeFilesExist) {
  std::vector<CorrectionConfiguration> table(CorrectionLevelTable().begin(), CorrectionLevelTable().end());
  auto path = WBPath::pathWithPath(dataPath());
  // No companions exist yet, so nothing is found even though a configuration is passed as the
  // third argument.
  EXPECT_FALSE(CorrectedFileContent::discoveredConfigurationForPath(path, table, table[0]));

  writeArchive(6, randomBytes(10000, 1));
  // Level 6 is found although table[0] is passed, so the third argument does not limit the search.
  auto found = CorrectedFileContent::discoveredConfigurationForPath(path, table, table[0]);
  ASSERT_TRUE(found);
  EXPECT_EQ(CorrectionLevelForConfiguration(found), 6);
  EXPECT_TRUE(correctable(CorrectedFileContent::discoveredFileContentForPath(path, table, std::nullopt)));

  // One code file missing: no configuration, and a plain content.
  std::filesystem::remove(codePath(6, 2));
  // The remaining code files do not suffice: a configuration counts as present only when its whole
  // set of code files exists. Otherwise the content comes back without correction instead of with
  // a code missing.
  EXPECT_FALSE(CorrectedFileContent::discoveredConfigurationForPath(path, table, table[5]));
  EXPECT_FALSE(correctable(CorrectedFileContent::discoveredFileContentForPath(path, table, table[5])));
}

TEST_F(CorrectedFileContentTest, SetEofInsideAStripeCutsEveryCodeFile) {
  // Inside a block, and on a block boundary inside the stripe: either way the stripe's
  // codes are made again over what is left of it.
  for (uint64_t length : {3 * kStripe + 777, 3 * kStripe + 2 * 8192}) {
    SCOPED_TRACE(length);
    writeArchive(4, randomBytes(6 * kStripe, 2));
    auto file = openForUpdate(4);
    file->setEof(length);
    file->close();
    // Both lengths end in the fourth stripe, so four code blocks remain of six. The size alone
    // would also fit a code file that was merely cut; the verified read further down shows that
    // the last code block was made anew.
    EXPECT_EQ(fileSize(codePath(4, 0)), 4 * 8192u);
    EXPECT_EQ(fileSize(codePath(4, 1)), 4 * 8192u);
    auto reopened = openForUpdate(4);
    EXPECT_NO_THROW(reopened->validateCompanions());
    auto expected = randomBytes(6 * kStripe, 2);
    expected.resize(length);
    reopened->setValidateCorrectionCodes(true);
    // Asks for the whole fourth stripe though the file ends inside it, so bytes beyond the new end
    // would show up as a longer result.
    EXPECT_EQ(readAll(*reopened, 4 * kStripe), expected);
  }
}

TEST_F(CorrectedFileContentTest, FileCutBehindItsBackIsSealedAgainAsItStands) {
  // A cut on a page boundary, mid-page, inside the last stripe and on a stripe boundary:
  // afterwards every companion fits, the bytes read back checked against checksums and
  // codes, and a write into the last stripe goes through.
  struct Case {
    const char* name;
    uint64_t length;
  };
  const std::vector<Case> cases = {{"page boundary", 3 * kStripe + 5 * 8192},
                                   {"mid-page", 3 * kStripe + 5 * 8192 + 1234},
                                   {"first page of the last stripe", 3 * kStripe + 99},
                                   {"stripe boundary", 3 * kStripe},
                                   {"one byte short", 6 * kStripe - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = randomBytes(6 * kStripe, 7);
    writeArchive(4, original);
    // Only the data file shrinks; checksums and codes still describe six stripes until
    // resealCutEnd brings them into line with what is left.
    truncateFile(dataPath(), c.length);
    auto file = openForUpdate(4);
    file->resealCutEnd();
    file->close();

    auto reopened = openForUpdate(4);
    EXPECT_NO_THROW(reopened->validateCompanions());
    // Both validations are on so that checksums or codes left over from before the cut make the
    // read fail, instead of passing unnoticed because the data themselves are right.
    reopened->setValidateChecksums(true);
    reopened->setValidateCorrectionCodes(true);
    std::vector<uint8_t> expected(original.begin(), original.begin() + int64_t(c.length));
    EXPECT_EQ(readAll(*reopened, 7 * kStripe), expected);
    const std::vector<uint8_t> more = randomBytes(5000, 8);
    // Appending makes the content fill up the last stripe and code it again, starting from what
    // resealing left. In the case that is one byte short, the 5000 bytes put one byte into stripe
    // 5 and 4999 into stripe 6, so both paths are taken.
    EXPECT_NO_THROW(reopened->writeAtPosition(c.length, more.data(), more.size()));
    reopened->close();
    auto grown = openForUpdate(4);
    grown->setValidateChecksums(true);
    grown->setValidateCorrectionCodes(true);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(readAll(*grown, 7 * kStripe), expected);
    grown->close();
  }
}

// ---- Repair ----

TEST_F(CorrectedFileContentTest, ZeroedBlockReadsBackAndTheRereadMendsTheFile) {
  const auto original = randomBytes(8 * kStripe + 3000, 11);
  writeArchive(1, original);
  const auto dataBefore = fileBytes(dataPath());
  // Block 5 of stripe 3, at byte 393216 + 20480 = 413696, which is the offset the log message has
  // to name.
  const uint64_t damaged = 3 * kStripe + 5 * 4096;
  zeroBlock(dataPath(), damaged);

  {
    // Reads hand out the original bytes; without rewriting, the file stays damaged.
    auto file = openForUpdate(1);
    EXPECT_EQ(readAll(*file, original.size()), original);
    file->close();
    EXPECT_NE(fileBytes(dataPath()), dataBefore);
  }

  auto file = openForUpdate(1);
  // Rewriting has to be switched on for a re-read to put rebuilt bytes back into the file; the
  // block above shows that reading alone leaves the damage in place.
  file->setRewriteCorrectedData(true);
  file->beginRereading();
  std::vector<uint8_t> stripe(kStripe);
  auto map = file->rereadAtPosition(3 * kStripe, stripe.data(), stripe.size());
  // The map lists ranges that could not be made good. A block that was rebuilt is not among them,
  // so an empty list means that the whole stripe in the buffer is usable.
  EXPECT_TRUE(map->exceptions().empty()) << map->description();
  EXPECT_TRUE(std::equal(stripe.begin(), stripe.end(), original.begin() + 3 * kStripe));
  file->endRereading();
  file->close();
  EXPECT_EQ(fileBytes(dataPath()), dataBefore);
  EXPECT_NE(log.logger()->text().find("corrected 4096 bytes at offset " + std::to_string(damaged) + " (1 of 1)"),
            std::string::npos);

  // Mended for good: checksums hold again, nothing left to repair.
  auto again = openForUpdate(1);
  EXPECT_NO_THROW(again->validateCompanions());
  auto clean = again->rereadAtPosition(0, stripe.data(), stripe.size());
  EXPECT_TRUE(clean->exceptions().empty());
}

// The last stripe holds 5000 bytes: one full block and 904 bytes of the next. The code was made
// over zeros after the end, so a rebuild has to pad in the same way and then keep the padding from
// being handed out as file data.
TEST_F(CorrectedFileContentTest, DamageInTheShortLastStripeKeepsTheEndOfFileMarked) {
  const auto original = randomBytes(kStripe + 5000, 13);
  writeArchive(1, original);
  zeroBlock(dataPath(), kStripe + 4096, 904);  // the tail of the file's last, partial page

  auto file = openForUpdate(1);
  EXPECT_EQ(readAll(*file, kStripe * 2), original);
  std::vector<uint8_t> stripe(kStripe);
  auto map = file->rereadAtPosition(kStripe, stripe.data(), stripe.size());
  // The one exception marks the end of the file at 131072 + 5000 = 136072, not the damage, which
  // was rebuilt. Only the 5000 bytes before it are compared; the rest of the buffer is not file
  // data.
  ASSERT_EQ(map->exceptions().size(), 1u) << map->description();
  EXPECT_TRUE(map->exceptions()[0]->exception()->hasFlag(".EOF"));
  EXPECT_EQ(map->exceptions()[0]->range().position, int64_t(kStripe + 5000));
  EXPECT_TRUE(std::equal(stripe.begin(), stripe.begin() + 5000, original.begin() + kStripe));
}

TEST_F(CorrectedFileContentTest, KillBetweenCodeChecksumAndDataWritesNeverGivesWrongBytes) {
  // Codes, then checksums, then data: a writer killed before any of those writes leaves
  // a file whose reads give the old bytes, the new ones (rebuilt by the codes), or a
  // reported failure; and a repairing re-read never hands out anything else as good.
  const auto old = randomBytes(2 * kStripe, 14);
  const auto patch = randomBytes(4096, 15);
  auto patched = old;
  std::copy(patch.begin(), patch.end(), patched.begin() + kStripe + 3 * 4096);
  int killed = 0;
  for (uint64_t killAt : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(killAt);
    writeArchive(1, old);
    // Runs the writer in a child process, since the kill ends the whole process. A killed child
    // reports 128 + SIGKILL and adds one to the count; a child that finishes before reaching its
    // write number returns 0 and adds none. The altered file calls are installed inside the child,
    // so the parent's reads below are ordinary ones.
    killed += testing::runInChild([&] {
      FaultyFileCalls faulty;
      ScopedFileCalls scoped(faulty);
      auto file = openForUpdate(1);
      // Set after opening and just before the write, so the kill is aimed at the writes of this
      // update.
      faulty.killAtWrite(killAt);
      file->writeAtPosition(kStripe + 3 * 4096, patch.data(), patch.size());
      file->close();
      return 0;
    }) == 128 + SIGKILL;
    auto file = openForUpdate(1);
    try {
      const auto read = readAll(*file, old.size());
      // The whole file is compared with either state, so a mixture of old and new bytes fails even
      // when each block taken alone would look right.
      EXPECT_TRUE(read == old || read == patched);
    } catch (const KLException& e) {
      EXPECT_TRUE(e.name() == KLException::Data || e.name() == KLException::IO) << e.what();
    }
    std::vector<uint8_t> stripe(kStripe);
    auto map = file->rereadAtPosition(kStripe, stripe.data(), stripe.size());
    // An exception in the map is an honest report, so the buffer is checked only when the map
    // claims that the stripe is good.
    if (map->exceptions().empty()) {
      EXPECT_TRUE(std::equal(stripe.begin(), stripe.end(), old.begin() + kStripe) ||
                  std::equal(stripe.begin(), stripe.end(), patched.begin() + kStripe));
    }
    file->close();
  }
  EXPECT_GE(killed, 3);  // the code, its checksum and the data checksum at least came between
}

// Damage lies in block 4, the write in block 20. A new code covers the whole stripe, so coding
// over the zeroed block would make the damage permanent. The write therefore rebuilds block 4
// first and stores it too, without setRewriteCorrectedData being set.
TEST_F(CorrectedFileContentTest, PartialWriteIntoADamagedStripeMendsItFirst) {
  auto expected = randomBytes(2 * kStripe, 17);
  writeArchive(1, expected);
  zeroBlock(dataPath(), kStripe + 4 * 4096);

  auto file = openForUpdate(1);
  const std::vector<uint8_t> patch(10, 0xEE);
  file->writeAtPosition(kStripe + 20 * 4096 + 3, patch.data(), patch.size());
  file->close();
  std::copy(patch.begin(), patch.end(), expected.begin() + kStripe + 20 * 4096 + 3);
  EXPECT_EQ(fileBytes(dataPath()), expected);

  auto reopened = openForUpdate(1);
  reopened->setValidateCorrectionCodes(true);
  EXPECT_EQ(readAll(*reopened, expected.size()), expected);
}

TEST_F(CorrectedFileContentTest, TwoLostBlocksOfAStripeAtATwoCodeLevel) {
  for (int64_t level : {2, 4}) {
    SCOPED_TRACE("level " + std::to_string(level));
    for (const auto& name : namesIn(folder.path())) std::filesystem::remove(folder.at(name));
    auto conf = *CorrectionConfigurationForLevel(0, level);
    const auto original = randomBytes(4 * kStripe, 21);
    writeArchive(level, original);
    zeroBlock(dataPath(), kStripe + 0 * conf.blockSize, conf.blockSize);
    zeroBlock(dataPath(), kStripe + 7 * conf.blockSize, conf.blockSize);
    auto file = openForUpdate(level);
    EXPECT_EQ(readAll(*file, original.size()), original);
    // A third lost block in the same stripe is more than two codes rebuild.
    file->close();
    // Blocks 0 and 7 are still zero on disk, because the read above rebuilt them only for its
    // caller. This makes three lost blocks against two codes.
    zeroBlock(dataPath(), kStripe + 3 * conf.blockSize, conf.blockSize);
    auto again = openForUpdate(level);
    std::vector<uint8_t> stripe(kStripe);
    EXPECT_THROW(again->readAtPosition(kStripe, stripe.data(), stripe.size()), KLException);
    again->close();
  }
}

TEST_F(CorrectedFileContentTest, DamageBeyondTheCodeIsAFailureNeverWrongBytes) {
  const auto original = randomBytes(4 * kStripe, 31);
  writeArchive(2, original);
  for (uint64_t block : {1, 2, 9}) zeroBlock(dataPath(), 2 * kStripe + block * 4096);
  const auto damagedFile = fileBytes(dataPath());

  auto file = openForUpdate(2);
  // Rewriting is on, yet the file must end up byte for byte as it was damaged: a stripe that can't
  // be rebuilt must not be written to at all.
  file->setRewriteCorrectedData(true);
  std::vector<uint8_t> stripe(kStripe);
  try {
    file->readAtPosition(2 * kStripe, stripe.data(), stripe.size());
    FAIL() << "three lost blocks read as good";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    // The failure names the first bad block of the stripe, 262144 + 4096 = 266240, not the start
    // of the read.
    EXPECT_EQ(e.details().at("Position").intValue(), int64_t(2 * kStripe + 4096));
  }
  // Stripes around it still read.
  std::vector<uint8_t> first(kStripe);
  EXPECT_EQ(file->readAtPosition(0, first.data(), first.size()), kStripe);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), original.begin()));

  // The re-read reports the three blocks in its map and raises nothing.
  auto map = file->rereadAtPosition(2 * kStripe, stripe.data(), stripe.size());
  std::set<int64_t> failed;
  for (const auto& range : map->exceptions()) failed.insert(range->range().position);
  EXPECT_EQ(failed, (std::set<int64_t>{2 * kStripe + 4096, 2 * kStripe + 8192, 2 * kStripe + 9 * 4096}));
  file->close();
  EXPECT_EQ(fileBytes(dataPath()), damagedFile);
}

TEST_F(CorrectedFileContentTest, UnreadableBlockIsRebuiltFromTheStripe) {
  const auto original = randomBytes(2 * kStripe, 41);
  writeArchive(1, original);
  FaultyFileCalls faulty;
  ScopedFileCalls scoped(faulty);
  auto file = openForUpdate(1);
  // Block 2 of stripe 1 now fails with EIO while its bytes on disk are intact. The content has to
  // treat a failed read like a bad checksum and rebuild the block from the rest of the stripe and
  // its code.
  faulty.failReads(dataPath(), kStripe + 8192, 4096, EIO);
  EXPECT_EQ(readAll(*file, original.size()), original);
  file->close();
}

// One lost block is within reach of level 1, so it is the setting and not the extent of the damage
// that causes the refusal. The re-read throws here too, instead of noting the block in its map.
TEST_F(CorrectedFileContentTest, ForbiddenCorrectionRefusesClearly) {
  writeArchive(1, randomBytes(kStripe, 51));
  zeroBlock(dataPath(), 4096);
  auto file = openForUpdate(1);
  file->setForbidCorrection(true);
  std::vector<uint8_t> stripe(kStripe);
  try {
    file->readAtPosition(0, stripe.data(), stripe.size());
    FAIL() << "damaged data read with correction forbidden";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "error correction disabled");
  }
  EXPECT_THROW(file->rereadAtPosition(0, stripe.data(), stripe.size()), KLException);
}

TEST_F(CorrectedFileContentTest, DamagedCodeBlockIsFoundAndRebuiltFromGoodData) {
  writeArchive(2, randomBytes(3 * kStripe, 61));
  const auto codeBefore = fileBytes(codePath(2, 1));
  // Code block n belongs to stripe n, so byte 4096 of the code file is the block for the data from
  // offset 131072. That data offset is what the log message gives, with the code's index in
  // brackets.
  zeroBlock(codePath(2, 1), 4096);  // stripe 1's second code block

  auto file = openForUpdate(2);
  std::vector<uint8_t> stripe(kStripe);
  // Without rewriting, a lost code block alone needs nothing.
  EXPECT_TRUE(file->rereadAtPosition(kStripe, stripe.data(), stripe.size())->exceptions().empty());
  EXPECT_NE(fileBytes(codePath(2, 1)), codeBefore);

  file->setRewriteCorrectedData(true);
  // The same re-read now has a file to mend: the data blocks are sound, so the lost code is
  // computed from them again and comes out identical to what was stored.
  EXPECT_TRUE(file->rereadAtPosition(kStripe, stripe.data(), stripe.size())->exceptions().empty());
  file->close();
  EXPECT_EQ(fileBytes(codePath(2, 1)), codeBefore);
  EXPECT_NE(log.logger()->text().find("rewrote correction code block [1] for offset 131072"), std::string::npos);
}

// What the codes mended is tallied for a command to report: each rebuilt page once
// however often it is read, reads through a copy on the same file into the same tally,
// and a damaged code block found by the whole-file check even where no read needed it.
TEST_F(CorrectedFileContentTest, TallyCountsRebuiltPagesAndBadCodeBlocksOnce) {
  const auto original = randomBytes(4 * kStripe, 81);
  writeArchive(4, original);
  const uint64_t block = CorrectionConfigurationForLevel(0, 4)->blockSize;
  zeroBlock(dataPath(), kStripe + 2 * block, block);
  // One hundred bytes are enough, since a checksum covers the whole code block and any change in
  // it makes the block unusable.
  zeroBlock(codePath(4, 1), 3 * block, 100);  // stripe 3's second code block

  auto file = content(4);
  // Opened read-only, so a rebuilt page is never stored and stripe 1 has to be rebuilt again on
  // the second read. That is why the tally has to recognise a page it has already counted.
  file->open(O_RDONLY);
  EXPECT_TRUE(file->correctionTally()->empty());
  // Stripe 1 read once here and once through a copy; stripe 3 is not read.
  std::vector<uint8_t> stripe(kStripe);
  ASSERT_EQ(file->readAtPosition(kStripe, stripe.data(), stripe.size()), kStripe);
  EXPECT_TRUE(std::equal(stripe.begin(), stripe.end(), original.begin() + kStripe));
  auto copy = correctableContent(file->copy());
  copy->open(O_RDONLY);
  stripe.assign(kStripe, 0);
  ASSERT_EQ(copy->readAtPosition(kStripe, stripe.data(), stripe.size()), kStripe);
  EXPECT_TRUE(std::equal(stripe.begin(), stripe.end(), original.begin() + kStripe));
  copy->close();
  // The original and its copy report into one tally, so the page rebuilt by both counts once. A
  // page here is the level's 8 KiB block.
  EXPECT_EQ(file->correctionTally()->rebuiltPageCount(), 1u);
  EXPECT_EQ(file->correctionTally()->badCodeBlockCount(), 0u) << "no read needed the damaged code block";

  // Returns how many bad code blocks this pass found, so a second pass returns 1 again, while the
  // tally goes on counting the same block once.
  EXPECT_EQ(file->checkCodeBlockChecksums(), 1u);
  EXPECT_EQ(file->checkCodeBlockChecksums(), 1u) << "a second pass finds the same block";
  EXPECT_EQ(file->correctionTally()->badCodeBlockCount(), 1u);
  file->close();

  // A sound file: nothing to tally.
  writeArchive(4, original);
  auto sound = content(4);
  sound->open(O_RDONLY);
  EXPECT_EQ(readAll(*sound, original.size()), original);
  EXPECT_EQ(sound->checkCodeBlockChecksums(), 0u);
  EXPECT_TRUE(sound->correctionTally()->empty());
  sound->close();
}

TEST_F(CorrectedFileContentTest, WrongChecksumsOverIntactDataAreRepaired) {
  const auto original = randomBytes(kStripe, 71);
  writeArchive(1, original);
  const auto checksumsBefore = fileBytes(folder.at("repository_4k.checksum32"));
  // Two bad checksums at m = 1: more than the code rebuilds, but the data agree with the code.
  patchFile(folder.at("repository_4k.checksum32"), 4 * 3, {1, 2, 3, 4});
  // Entries are 4 bytes long, so the patched ones belong to blocks 3 and 20. Taken at face value
  // that is two lost blocks against one code; only comparing the data with the code shows that the
  // checksums are what is wrong.
  patchFile(folder.at("repository_4k.checksum32"), 4 * 20, {5, 6, 7, 8});

  auto file = openForUpdate(1);
  file->setRewriteCorrectedData(true);
  std::vector<uint8_t> stripe(kStripe);
  auto map = file->rereadAtPosition(0, stripe.data(), stripe.size());
  EXPECT_TRUE(map->exceptions().empty()) << map->description();
  EXPECT_EQ(stripe, original);
  file->close();
  EXPECT_EQ(fileBytes(folder.at("repository_4k.checksum32")), checksumsBefore);
}

TEST_F(CorrectedFileContentTest, CodeVerificationCatchesDataThatDisagreesWithTheCodes) {
  writeArchive(1, randomBytes(kStripe, 81));
  // Data and its checksum changed together: only the code can tell.
  std::vector<uint8_t> page(4096, 0xCC);
  patchFile(dataPath(), 8192, page);
  uint8_t entry[4];
  // The checksum file holds little-endian entries, so the forged one must be stored in that order;
  // otherwise the checksum check would fail first and the code would never be consulted. Page 2
  // starts at byte 8192 and has its entry at byte 8.
  storeLittleEndian32(entry, PageChecksumFormat::pageChecksum(page.data(), 4096));
  patchFile(folder.at("repository_4k.checksum32"), 8, {entry[0], entry[1], entry[2], entry[3]});

  auto reopened = openForUpdate(1);
  // Verification has to be asked for: the page now fits its checksum, so an ordinary read would
  // have no reason to look at the codes. The mismatch is raised as a failure, not treated as a
  // lost block to rebuild.
  reopened->setValidateCorrectionCodes(true);
  std::vector<uint8_t> stripe(kStripe);
  try {
    reopened->readAtPosition(0, stripe.data(), stripe.size());
    FAIL() << "codes not verified";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "bad correction codes");
    EXPECT_TRUE(e.hasFlag(".badcorrection"));
  }
}

// ---- Companion lengths ----

TEST_F(CorrectedFileContentTest, CodeFileOfTheWrongLengthIsReportedAndNotWrittenOver) {
  const auto original = randomBytes(3 * kStripe, 91);
  writeArchive(1, original);
  // Three stripes need 12288 bytes of code; one block of 4096 is left.
  truncateFile(codePath(1, 0), 4096);
  const auto shortCode = fileBytes(codePath(1, 0));

  auto file = openForUpdate(1);
  try {
    file->validateCompanions();
    FAIL() << "short code file accepted";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "correction code file length incorrect");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
  }
  std::vector<uint8_t> more(kStripe, 7);
  // Appending stripe 3 would put its code block after a gap where the codes of stripes 1 and 2
  // belong. The refusal has to come before anything is written, so neither the code file nor the
  // data file may have grown.
  EXPECT_THROW(file->writeAtPosition(3 * kStripe, more.data(), more.size()), KLException);
  file->close();
  EXPECT_EQ(fileBytes(codePath(1, 0)), shortCode);
  EXPECT_EQ(fileSize(dataPath()), 3 * kStripe);

  // Rebuilt on purpose: lengths fixed, codes regenerated from the data, writes allowed again.
  auto repaired = openForUpdate(1);
  // The order matters: lengths are put right first, then regeneration is switched on, and reading
  // the whole file drives it through every stripe. Normal mode has to be back before the checks,
  // so that they test the stored codes instead of making new ones.
  repaired->repairEOF();
  repaired->setRegenerateMode(CorrectedFileContent::kRepairModeRegenerate);
  EXPECT_EQ(readAll(*repaired, original.size()), original);
  repaired->setRegenerateMode(CorrectedFileContent::kRepairModeNormal);
  EXPECT_NO_THROW(repaired->validateCompanions());
  repaired->setValidateCorrectionCodes(true);
  EXPECT_EQ(readAll(*repaired, original.size()), original);
  EXPECT_NO_THROW(repaired->writeAtPosition(3 * kStripe, more.data(), more.size()));
  repaired->close();
}

// ---- Regenerate mode ----

TEST_F(CorrectedFileContentTest, RegenerateRebuildsEarlierStripesFirst) {
  const auto original = randomBytes(8 * kStripe, 101);
  writeArchive(1, original);
  const auto codeBefore = fileBytes(codePath(1, 0));
  patchFile(codePath(1, 0), 0, std::vector<uint8_t>(codeBefore.size(), 0));

  auto file = openForUpdate(1);
  file->setRegenerateMode(CorrectedFileContent::kRepairModeRegenerate);
  std::vector<uint8_t> stripe(kStripe);
  // Reading stripe 5 also rebuilds stripes 0 to 4, so the regenerated codes form an unbroken run
  // from the start of the file. That is six blocks or 24576 bytes of good code, with the last two
  // blocks still zero.
  file->readAtPosition(5 * kStripe, stripe.data(), stripe.size());
  // Regenerated codes may still be buffered; flushing puts them into the file before it is read
  // directly.
  file->flush();
  auto code = fileBytes(codePath(1, 0));
  EXPECT_TRUE(std::equal(code.begin(), code.begin() + 6 * 4096, codeBefore.begin()));
  EXPECT_TRUE(std::all_of(code.begin() + 6 * 4096, code.end(), [](uint8_t b) { return b == 0; }));
  // Behind the frontier nothing is rebuilt again.
  file->readAtPosition(2 * kStripe, stripe.data(), stripe.size());
  file->close();
}

// The zeroed block is rebuilt with the old code before a new one is computed, and is written back
// although setRewriteCorrectedData is not set. Coding the zeros instead would give a stripe that
// agrees with itself but has lost its data.
TEST_F(CorrectedFileContentTest, RegenerateRepairsDamagedDataBeforeTrustingIt) {
  const auto original = randomBytes(4 * kStripe, 111);
  writeArchive(1, original);
  const auto dataBefore = fileBytes(dataPath());
  const auto codeBefore = fileBytes(codePath(1, 0));
  zeroBlock(dataPath(), 2 * kStripe + 4096);

  auto file = openForUpdate(1);
  file->setRegenerateMode(CorrectedFileContent::kRepairModeRegenerate);
  EXPECT_EQ(readAll(*file, original.size()), original);
  file->close();
  EXPECT_EQ(fileBytes(dataPath()), dataBefore);
  EXPECT_EQ(fileBytes(codePath(1, 0)), codeBefore);
}

// Two lost blocks exceed level 1's single code. Stripes 0 and 1 may be regenerated before the
// failure, but sound data give the same codes again, so the files can still be compared as a
// whole.
TEST_F(CorrectedFileContentTest, RegenerateRefusesDamageBeyondTheCode) {
  writeArchive(1, randomBytes(4 * kStripe, 121));
  zeroBlock(dataPath(), 2 * kStripe + 4096);
  zeroBlock(dataPath(), 2 * kStripe + 8192);
  const auto codeBefore = fileBytes(codePath(1, 0));
  const auto checksumsBefore = fileBytes(folder.at("repository_4k.checksum32"));

  auto file = openForUpdate(1);
  file->setRegenerateMode(CorrectedFileContent::kRepairModeRegenerate);
  std::vector<uint8_t> all(4 * kStripe);
  try {
    file->readAtPosition(0, all.data(), all.size());
    FAIL() << "regenerated over damaged data";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Data");
  }
  file->close();
  // The codes and checksums that could still repair the stripe are untouched.
  EXPECT_EQ(fileBytes(codePath(1, 0)), codeBefore);
  EXPECT_EQ(fileBytes(folder.at("repository_4k.checksum32")), checksumsBefore);
}

// ---- File operations ----

TEST_F(CorrectedFileContentTest, MoveCarriesEveryCompanion) {
  writeArchive(4, randomBytes(kStripe + 10, 131));
  auto file = content(4);
  std::filesystem::create_directory(folder.at("moved"));
  // The content is moved while closed. Companions take their stem from the new file name, so
  // "repository" becomes "archive" in all of them, and the object follows to the new path: the
  // open and the delete below are made on it without naming the path again.
  file->moveTo(folder.at("moved/archive.data"), false);
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"moved"}));
  EXPECT_EQ(namesIn(folder.at("moved")),
            (std::set<std::string>{"archive.data", "archive_8k.checksum32", "archive_p8w8k16m2.0.anvin_reed_sol",
                                   "archive_p8w8k16m2.0_8k.checksum32", "archive_p8w8k16m2.1.anvin_reed_sol",
                                   "archive_p8w8k16m2.1_8k.checksum32"}));
  file->open(O_RDONLY);
  EXPECT_EQ(readAll(*file, kStripe + 10), randomBytes(kStripe + 10, 131));
  file->close();
  // Deleting takes all six files, not just the data file; a companion left behind would keep the
  // folder from being empty.
  file->deleteFile();
  EXPECT_TRUE(namesIn(folder.at("moved")).empty());
}

// Companion names and block layout depend on the configuration, so exchanging files between level
// 1 and level 3 would leave each object with companions it can't use. Neither file exists here, so
// the refusal rests on the configurations alone.
TEST_F(CorrectedFileContentTest, SwapWithAnotherConfigurationIsRefused) {
  auto one = content(1);
  auto other = correctableContent(CorrectedFileContent::correctedContentForPath(
      WBPath::pathWithPath(folder.at("other.data")), CorrectionConfigurationForLevel(0, 3)));
  try {
    one->swapWith(*other);
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "can't swap mismatched corrected files");
  }
}

}  // namespace
}  // namespace kavrell
