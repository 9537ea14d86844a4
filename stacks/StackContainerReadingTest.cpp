// Slices written to a folder container on disk and read back: the stack state, slice
// checks and envelope batches, also over damaged, lost and foreign files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ContentWriter.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackStreamSink.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

using testing::raised;
namespace fs = std::filesystem;

// The stack and archive identifiers given to StackURLContainer::make. SetUp creates the container
// with kArchive, so a container made with another archive identifier must fail validateInfo.
constexpr const char* kStack = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr const char* kArchive = "11111111-2222-4333-8444-555555555555";

// Packages of one record type in a part: numbers first .. first + count - 1.
struct PackageRun {
  int type;
  uint32_t first;
  uint32_t count;
};
using PartRuns = std::vector<PackageRun>;

// Lengths run from 40 to 89 bytes, so neighbouring envelopes differ in size and a wrong read
// position shows up. Number, type and index all enter each byte: package 1 of type 1 has 41 bytes,
// starting 32, 33, 34. A reader can recompute the expected content without keeping it.
PlistData contentOf(uint32_t number, int type) {
  PlistData bytes(40 + number % 50);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(number * 31 + uint32_t(type) + i);
  return bytes;
}

// Consecutive numbers lie exactly 24 hours apart, and equal numbers give equal dates, which the
// comparison of antecedent and session dates relies on.
PlistDate day(int n) { return PlistDate{} + std::chrono::hours(24 * (18000 + n)); }

using Batch = std::pair<int, std::vector<uint32_t>>;

// Tests write slices with writeSlice, damage files on disk where needed, then call make() so that
// the reading starts from a new item tree. Each make() also replaces the container member,
// including the one inside writeSlice, so calls through container go to the tree made last.
class SliceReading : public ::testing::Test {
 protected:
  void SetUp() override { make(kArchive)->createContainer(); }

  std::string root() const { return temp.path() + "/Layers.klstack"; }
  // A container with a fresh tree, as a new command sees the folder.
  std::shared_ptr<StackURLContainer> make(const std::string& archive = kArchive) {
    container = StackURLContainer::make(root(), kStack, archive);
    return container;
  }

  // Writes the parts (envelopes in type, then number, order) and the slice's index.
  Slice::Ref writeSlice(uint32_t session, const std::vector<PartRuns>& parts, bool scribble = false) {
    auto writer = make();
    auto slice = std::make_shared<Slice>();
    slice->setSessionNumber(session);
    slice->setSessionDate(day(int(session)));
    // Follows the chain rule of the stack state: the first slice has no antecedent date, and slice
    // 3 carries day(2), the session date of slice 2. Leaving out or changing a slice therefore
    // breaks the chain for the next one.
    if (session > 1) slice->setAntecedentDate(day(int(session) - 1));
    StackContainer::FolderRef folder = writer->promiseSliceFolderForSession(session);
    // The scribble folder is what marks a slice incomplete on reading: readSliceInFolder takes the
    // flag from the folder, not from the index.
    if (scribble) folder = std::static_pointer_cast<StackContainerFolder>(folder->promiseScribbleVersion());
    writer->createFolder(*folder);
    for (size_t i = 0; i < parts.size(); ++i) {
      // Part numbers with the same cluster folder name share one folder, so it is created only for
      // the first of them.
      auto cluster = folder->folderNamed(StackContainer::clusterFolderNameForPartNumber(i));
      if (!cluster) cluster = folder->createSubfolderWithName(StackContainer::clusterFolderNameForPartNumber(i));
      // The part's place in the slice is its file number. The reading side finds a file by the
      // index of the part in parts(), so parts must be added in the order of their numbers.
      slice->addPart(writePart(cluster->promiseSubfileWithName(StackContainer::clusterFileNameForPartNumber(i)),
                               parts[i]));
    }
    // Comes after the loop because the index objects must describe all the parts.
    writer->writeSliceObjects(slice->asObjects(), folder);
    return slice;
  }

  SlicePart::Ref writePart(const StackContainerFile::Ref& file, const PartRuns& runs) {
    auto part = std::make_shared<SlicePart>();
    auto sink = std::make_shared<StackStreamSink>();
    sink->setStream(file->startWriting());
    // The reader knows no offsets: it starts at 0 and adds each envelope's physical length while
    // walking the package sets. Envelopes must therefore lie without gaps and in the order of
    // those sets.
    uint64_t position = 0;
    for (const auto& run : runs) {
      for (uint32_t number = run.first; number < run.first + run.count; ++number) {
        const PlistData content = contentOf(number, run.type);
        SinkEnvelopeRef envelope = sink->sinkEnvelopeOfSize(content.size());
        auto out = envelope->contentWriterWithEncoder(nullptr);
        out->writeBytes(content.data(), content.size());
        out->close();
        sink->writeEnvelope(*envelope, position);
        position += envelope->physicalLength();
        // Records the physical length rather than the content length, as the part's total size is
        // later compared with the size of the file.
        part->addPackage(number, envelope->physicalLength(), run.type);
      }
    }
    sink->close();
    sink->sync();
    return part;
  }

  // The path on disk, built with the container's own naming functions. Session 1, part 0 gives
  // slice_000001/000/00.data below root().
  std::string partPath(uint32_t session, size_t part, bool scribble = false) const {
    std::string folder = StackContainer::sliceFolderNameForSession(session);
    if (scribble) folder = StackContainerItem::scribbleNameFromName(folder);
    return root() + "/" + folder + "/" + StackContainer::clusterFolderNameForPartNumber(part) + "/" +
           StackContainer::clusterFileNameForPartNumber(part);
  }

  // Every batch of the slice's parts, checking each envelope's content on the way.
  std::vector<Batch> batchesOf(const Slice::Ref& slice, const PackageNumberSet* only = nullptr) {
    // Filled from the feeder's queue without a lock: batches run one at a time, and the call
    // drains the queue before it returns.
    std::vector<Batch> batches;
    container->processEnvelopeBatchesOfSlice(
        slice, nullptr, only, [&](int type, const std::vector<uint32_t>& numbers, const auto& envelopes) {
          EXPECT_EQ(numbers.size(), envelopes.size());
          for (size_t i = 0; i < numbers.size(); ++i) {
            const PlistData expected = contentOf(numbers[i], type);
            // Must stop here on a length mismatch, since the comparison below reads
            // expected.size() bytes from the envelope. It leaves only this block, and the batch is
            // then not recorded.
            ASSERT_EQ(envelopes[i]->contentLength(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), envelopes[i]->bytes())) << numbers[i];
          }
          batches.emplace_back(type, numbers);
        });
    return batches;
  }

  testing::TemporaryFolder temp;
  // Declared after temp and so released before the temporary folder goes.
  std::shared_ptr<StackURLContainer> container;
};

// Changes one byte and keeps the file size, so size checks still pass. The XOR always alters the
// byte, for example 0xff to 0xbf. The second seek is needed because get() has moved the position
// on and a file stream needs a seek between reading and writing.
void flipByte(const std::string& path, std::streamoff at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(at);
  char c = 0;
  file.get(c);
  file.seekp(at);
  file.put(char(c ^ 0x40));
}

TEST_F(SliceReading, WrittenSlicesReadBackEqualAndTheirEnvelopesInBatches) {
  auto first = writeSlice(1, {{{1, 1, 600}}, {{2, 1, 3}, {3, 1, 5}}});
  auto second = writeSlice(2, {{{1, 601, 20}}});
  auto state = make()->readStackState();
  auto slices = state->slices();
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_TRUE(slices[0]->isEqual(*first));
  EXPECT_TRUE(slices[1]->isEqual(*second));
  for (const auto& slice : slices) {
    EXPECT_TRUE(slice->damagedParts().empty());
    EXPECT_FALSE(slice->dangling() || slice->disinherited() || slice->incomplete());
    EXPECT_NO_THROW(container->validateSlice(*slice));
  }
  EXPECT_TRUE(state->unreadableSliceFolders().empty());
  EXPECT_EQ(state->physicalSize(), first->physicalSize() + second->physicalSize());

  auto sizes = [](const std::vector<Batch>& batches) {
    std::vector<std::pair<int, size_t>> answer;
    for (const auto& [type, numbers] : batches) answer.emplace_back(type, numbers.size());
    return answer;
  };
  using Sizes = std::vector<std::pair<int, size_t>>;
  // A batch never mixes types or parts. The 600 packages of the first part split into 256, 256 and
  // a rest of 88; the second part gives one short batch for each type.
  EXPECT_EQ(sizes(batchesOf(slices[0])), (Sizes{{1, 256}, {1, 256}, {1, 88}, {2, 3}, {3, 5}}));
  BigPackageSet ten;
  for (uint32_t n = 100; n < 110; ++n) ten.addPackage(n);
  auto filtered = batchesOf(slices[0], &ten);
  ASSERT_EQ(sizes(filtered), (Sizes{{1, 10}}));  // the part holding none is not read
  // Envelopes 1 to 99 are filtered out but still move the read position, otherwise package 100
  // would be read from the wrong place.
  EXPECT_EQ(filtered[0].second.front(), 100u);
}

TEST_F(SliceReading, IncompleteSlicesComeFromScribbleFolders) {
  writeSlice(1, {{{1, 1, 4}}});
  auto pending = writeSlice(2, {{{1, 5, 4}}}, true);
  auto state = make()->readStackState();
  EXPECT_EQ(state->slices().size(), 1u);
  ASSERT_EQ(state->incompleteSlices().size(), 1u);
  auto read = state->incompleteSlices()[0];
  EXPECT_TRUE(read->incomplete());
  EXPECT_NO_THROW(container->validateSlice(*read));
  // The lookup for a complete folder of session 2 now fails while the opposite lookup finds the
  // scribble folder, which gives the disagreement error instead of "not found".
  read->setIncomplete(false);
  KLException e = raised([&] { container->validateSlice(*read); });
  EXPECT_EQ(e.reason(), "slice container incomplete disagreement");
  EXPECT_TRUE(e.hasFlag(".SliceBad"));
}

TEST_F(SliceReading, APartOneByteShortIsADamagedPartAndFailsItsChecks) {
  writeSlice(1, {{{1, 1, 10}}, {{1, 11, 10}}});
  fs::resize_file(partPath(1, 1), fs::file_size(partPath(1, 1)) - 1);
  auto state = make()->readStackState();
  // A wrong part size only marks the part as damaged; the slice stays in the state, unlike one
  // whose index cannot be read.
  ASSERT_EQ(state->slices().size(), 1u);
  auto slice = state->slices()[0];
  EXPECT_EQ(slice->damagedParts(), (std::set<uint32_t>{1}));
  EXPECT_TRUE(slice->sliceBroken());
  EXPECT_EQ(raised([&] { container->validateSlice(*slice); }).reason(), "slice data file size incorrect");
  EXPECT_EQ(raised([&] { batchesOf(slice); }).name(), KLException::Data);
}

TEST_F(SliceReading, DamagedPartContentFailsTheEnvelopeRead) {
  writeSlice(1, {{{1, 1, 300}}});
  const std::string part = partPath(1, 0);
  const auto size = fs::file_size(part);
  struct Case {
    const char* name;
    std::function<void()> damage;
    // 300 packages make one full batch of 256 and a rest of 44. Damage in the last envelope lets
    // the full batch out but stops the rest before it is sent; damage in the first envelope lets
    // nothing out.
    int batchesBefore;  // handed over before the damaged envelope
  } cases[] = {
      {"flipped near the end", [&] { flipByte(part, std::streamoff(size - 20)); }, 1},
      {"overwritten", [&] { std::ofstream(part, std::ios::binary) << std::string(size, '\xff'); }, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from an undamaged slice. The content depends only on number and type, so
    // the size taken above still fits the new file.
    fs::remove_all(root() + "/slice_000001");
    writeSlice(1, {{{1, 1, 300}}});
    c.damage();
    auto read = make()->readStackState()->slices().at(0);
    EXPECT_NO_THROW(container->validateSlice(*read)) << c.name;  // sizes still agree
    std::atomic<int> calls{0};
    KLException e = raised([&] {
      container->processEnvelopeBatchesOfSlice(read, nullptr, nullptr, [&](int, const auto&, const auto&) { ++calls; });
    });
    EXPECT_EQ(e.name(), KLException::Data) << c.name << ": " << e.what();
    EXPECT_EQ(calls.load(), c.batchesBefore) << c.name;
    // Gives a late batch time to show itself. The queue is drained before the exception leaves the
    // call, so the count must not move.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), c.batchesBefore) << c.name;  // no batch runs after the failure
  }
}

TEST_F(SliceReading, ALostIndexIsReportedAndTheOtherSlicesAreRead) {
  writeSlice(1, {{{1, 1, 5}}});
  writeSlice(2, {{{1, 6, 5}}});
  writeSlice(3, {{{1, 11, 5}}});
  fs::remove(root() + "/slice_000002/slice.index");
  // Set up before the read so that the caution about the left-out folder is captured.
  testing::SharedCaptureLogr log;
  auto state = make()->readStackState();
  ASSERT_EQ(state->slices().size(), 2u);
  EXPECT_EQ(state->slices()[1]->sessionNumber(), 3u);
  EXPECT_EQ(state->unreadableSliceFolders(), (std::vector<std::string>{"Layers.klstack/slice_000002"}));
  std::string logged;
  for (const auto& line : log.logger()->flushed()) logged += line;
  EXPECT_NE(logged.find("Layers.klstack/slice_000002"), std::string::npos) << logged;
  // The gap breaks the chain of session dates.
  EXPECT_TRUE(state->slices()[1]->disinherited());

  KLException e = raised([&] { container->readSliceInFolder(container->packageFolder()->folderNamed("slice_000002")); });
  EXPECT_EQ(e.reason(), "no slice container index");
  EXPECT_TRUE(e.hasFlag(".SliceBad"));
}

TEST_F(SliceReading, HostileIndexesAreLeftOutAsUnreadable) {
  writeSlice(1, {{{1, 1, 5}}});
  writeSlice(2, {{{1, 6, 5}}});
  const std::string index = root() + "/slice_000002/slice.index";
  const auto size = fs::file_size(index);
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"flipped", [&] { flipByte(index, std::streamoff(size / 2)); }},
      {"truncated", [&] { fs::resize_file(index, size / 2); }},
      {"empty", [&] { fs::resize_file(index, 0); }},
      {"garbage", [&] { std::ofstream(index, std::ios::binary) << std::string(5000, '\xff'); }},
  };
  // The kinds of damage may fail at different steps, but readCheckedSlice turns each
  // std::exception into a missing slice and a listed folder. Slice 1 is never touched and must
  // survive every round.
  for (const auto& c : cases) {
    fs::remove_all(root() + "/slice_000002");
    writeSlice(2, {{{1, 6, 5}}});
    c.damage();
    auto state = make()->readStackState();
    EXPECT_EQ(state->slices().size(), 1u) << c.name;
    EXPECT_EQ(state->unreadableSliceFolders().size(), 1u) << c.name;
  }
}

TEST_F(SliceReading, ChainBreaksAndMissingSharedDataAreMarked) {
  writeSlice(1, {{{1, 1, 5}}});
  auto second = writeSlice(2, {{{1, 6, 5}}});
  // Slice 1 has the session date day(1), so day(40) breaks the chain here. Slice 3 is disinherited
  // as well, although its antecedent date matches slice 2, because after a break only a slice
  // without an antecedent date starts a new chain.
  second->setAntecedentDate(day(40));
  auto shared = BigPackageSet::make();
  shared->addPackage(3);
  shared->addPackage(900);  // held by no earlier slice
  second->setSharedPackageSet(shared);
  // Rewrites only the index; the part files stay. make() is evaluated before the arguments, so
  // container already means the new tree when the folder is looked up.
  make()->writeSliceObjects(second->asObjects(), container->packageFolder()->folderNamed("slice_000002"));
  auto third = writeSlice(3, {{{1, 11, 5}}});
  auto shared3 = BigPackageSet::make();
  // Package 7 is in slice 2, which holds 6 to 10. A disinherited or dangling slice still counts as
  // a holder, so slice 3 is not dangling.
  shared3->addPackage(7);
  third->setSharedPackageSet(shared3);
  make()->writeSliceObjects(third->asObjects(), container->packageFolder()->folderNamed("slice_000003"));

  auto slices = make()->readStackState()->slices();
  ASSERT_EQ(slices.size(), 3u);
  struct Expect {
    bool disinherited;
    bool dangling;
  } expected[] = {{false, false}, {true, true}, {true, false}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slices[i]->disinherited(), expected[i].disinherited) << i;
    EXPECT_EQ(slices[i]->dangling(), expected[i].dangling) << i;
  }
}

TEST_F(SliceReading, PartFileFailuresOfTheBatchReading) {
  auto slice = writeSlice(1, {{{1, 1, 8}}, {{1, 9, 8}}});
  const std::string first = partPath(1, 0);
  std::ofstream(first, std::ios::binary | std::ios::app) << "extra";
  int calls = 0;
  auto count = [&](int, const auto&, const auto&) { ++calls; };
  KLException e = raised([&] { make()->processEnvelopeBatchesOfSlice(slice, nullptr, nullptr, count); });
  EXPECT_EQ(e.reason(), "unexpected data at end of part");
  EXPECT_TRUE(e.hasFlag(".SliceBad"));
  EXPECT_EQ(calls, 1);  // handed over before the end was checked

  // The first file still has its extra bytes, but that error is not reached: all files are looked
  // up before the first is read.
  fs::remove(partPath(1, 1));
  calls = 0;
  e = raised([&] { make()->processEnvelopeBatchesOfSlice(slice, nullptr, nullptr, count); });
  EXPECT_EQ(e.reason(), "missing container part");
  EXPECT_EQ(calls, 0);  // nothing read before every file was found
}

TEST_F(SliceReading, TheFirstFailureOfTheBlockIsRaisedWithItsPart) {
  // Four batches in all: 256, 256 and 188 from the first part, 10 from the second.
  auto slice = writeSlice(1, {{{1, 1, 700}}, {{1, 701, 10}}});
  std::atomic<int> calls{0};
  KLException e = raised([&] {
    make()->processEnvelopeBatchesOfSlice(slice, nullptr, nullptr, [&](int, const auto&, const auto&) {
      // Batches already queued may still run after the first failure, so the different reasons
      // show which exception was kept.
      if (++calls == 1) throw KLException(KLException::IO, "first");
      throw KLException(KLException::IO, "later");
    });
  });
  EXPECT_EQ(e.reason(), "first");
  auto found = e.details().find("part");
  ASSERT_NE(found, e.details().end());
  EXPECT_EQ(found->second.stringValue(), "Layers.klstack/slice_000001/000/00.data");
  EXPECT_LE(calls.load(), 4);  // the reader stops within the batches it may run ahead
}

TEST_F(SliceReading, AnotherArchivesContainerIsRefused) {
  // Opens the folder that SetUp created under kArchive; only the identifier given here differs.
  auto foreign = make("99999999-8888-4777-8666-555555555555");
  KLException e = raised([&] { foreign->validateInfo(foreign->readInfo()); });
  EXPECT_EQ(e.reason(), "wrong archive identifier");
  EXPECT_NO_THROW(make()->validateInfo(container->readInfo()));
}

}  // namespace
}  // namespace kavrell
