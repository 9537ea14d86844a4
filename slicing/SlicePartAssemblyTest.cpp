// Slices assembled into part files of a folder container on disk and read back: the
// size cut, the order of held-back records, records offered twice, index rewrites,
// transcoding failures and a resumed slice.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/testing/TestSupport.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/sets/BigPackageSet.h"
#include "slicing/SlicePartAssembly.h"
#include "slicing/testing/StackFolderTestSupport.h"

namespace kavrell {
namespace {

using testing::raised;
using testing::recordEnvelope;
using testing::recordsOfSlice;
using Records = std::vector<std::pair<int, uint32_t>>;
namespace fs = std::filesystem;

// Fixture for a slice of session 3 in a temporary folder. startSlice writes through one container
// and indexOnDisk reads through another over the same path, so a check sees what lies on disk, not
// what the assembly has in memory.
class SliceAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    // Limit 0 cuts no part by size, so parts end only where a test commits them; a test that wants
    // cuts sets the limit before it offers records.
    container = testing::SizedFolderContainer::make(temp.path() + "/Layers.klstack", 0);
    container->createContainer();
    status = SliceCommandStatus::make(nullptr, "Transfer");
  }

  // A new slice of session 3 in its scribble folder, ready for records.
  std::unique_ptr<SlicePartAssembly> startSlice(Slice::Ref slice = nullptr) {
    if (!slice) {
      slice = std::make_shared<Slice>();
      slice->setSessionNumber(3);
      slice->setIncomplete(true);
    }
    auto assembly = std::make_unique<SlicePartAssembly>(SliceWork{nullptr, container, nullptr, "", nullptr, status});
    assembly->beginSlice(slice, scribbleFolder(true));
    return assembly;
  }

  StackContainer::FolderRef scribbleFolder(bool create) {
    auto folder = std::static_pointer_cast<StackContainerFolder>(
        container->promiseSliceFolderForSession(3)->promiseScribbleVersion());
    // Created only when missing, so a resumed slice finds its earlier parts. The path is spelled
    // out and must match the one the container derives from session 3, padded to six digits.
    if (create && !fs::exists(temp.path() + "/Layers.klstack/slice_000003_scribble")) container->createFolder(*folder);
    return folder;
  }

  // The slice index on disk in a fresh tree, as a later command reads it.
  Slice::Ref indexOnDisk() {
    auto reader = StackURLContainer::make(container->rootPath(), testing::kTestStackID, testing::kTestArchiveID);
    auto folder = std::static_pointer_cast<StackContainerFolder>(
        reader->promiseSliceFolderForSession(3)->promiseScribbleVersion());
    return reader->readSliceInFolder(folder);
  }

  ::kavrell::testing::TemporaryFolder temp;
  std::shared_ptr<testing::SizedFolderContainer> container;
  std::shared_ptr<SliceCommandStatus> status;
};

TEST_F(SliceAssembly, PartsAreCutBeforeTheLimitAndAnOversizedRecordGetsAPartOfItsOwn) {
  const int64_t recordLength = int64_t(recordEnvelope(1, 1000)->physicalLength());
  container->limit = 3 * recordLength + 1;  // three records fit, a fourth reaches the limit
  auto assembly = startSlice();
  for (uint32_t n = 1; n <= 5; ++n) assembly->addPartEnvelope(recordEnvelope(n, 1000), n, 1, false);
  assembly->addPartEnvelope(recordEnvelope(6, 5000), 6, 1, false);  // alone beyond the limit
  assembly->addPartEnvelope(recordEnvelope(7, 1000), 7, 1, false);
  // Closes the last part, which no size cut would end, and waits. A failure is only kept here;
  // sync raises it, so both calls come before the checks.
  assembly->commitPendingEnvelopes(true);
  assembly->sync();

  const Slice::Ref& slice = assembly->slice();
  std::vector<std::vector<uint32_t>> parts;
  for (const auto& part : slice->parts()) parts.push_back(part->packageSetForType(1)->allPackages());
  // With L for the record length, the limit is 3L + 1. Records 1 to 3 take 3L, and a fourth would
  // make 4L. Record 6 does not fit behind 4 and 5, so their part closes at 2L; it is beyond the
  // limit by itself, so 7 has to start another part.
  EXPECT_EQ(parts, (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {4, 5}, {6}, {7}}));
  // The part of record 6 exceeds the limit by design, so the bound is the larger of the limit and
  // 5100: its 5000 content bytes plus 100 for what is stored around them.
  for (const auto& part : slice->parts()) EXPECT_LE(part->totalSize(), std::max<int64_t>(container->limit.load(), 5100));
  EXPECT_EQ(recordsOfSlice(*container, slice, scribbleFolder(false)),
            (Records{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}));
  EXPECT_EQ(assembly->bytesCompleted(), slice->physicalSize());
  EXPECT_EQ(status->byteCount(), slice->physicalSize());
}

TEST_F(SliceAssembly, HeldBackRecordsLieInTheirPartByTypeAndNumber) {
  auto assembly = startSlice();
  // Set before the first offer, since a part takes its phase when it starts; meta() below depends
  // on it.
  assembly->setPhase(true, false);
  // Offered as a folder's records arrive: folders, files, data, lists, mixed up.
  const std::vector<std::pair<int, uint32_t>> offers = {{4, 41}, {3, 31}, {1, 12}, {2, 21}, {4, 40}, {1, 11}, {3, 30}};
  for (auto [type, number] : offers) assembly->addPartEnvelope(recordEnvelope(number, 200), number, type, true);
  assembly->commitPendingEnvelopes(true);
  assembly->sync();

  ASSERT_EQ(assembly->slice()->parts().size(), 1u);
  EXPECT_TRUE(assembly->slice()->parts()[0]->meta());
  // Type sorts before number: 41 was offered first and lies last because type 4 is the highest
  // here, while 12 and 11 swap places within type 1.
  EXPECT_EQ(recordsOfSlice(*container, assembly->slice(), scribbleFolder(false)),
            (Records{{1, 11}, {1, 12}, {2, 21}, {3, 30}, {3, 31}, {4, 40}, {4, 41}}));
}

TEST_F(SliceAssembly, ARecordOfferedTwiceCountsTwiceAndIsWrittenOnce) {
  auto assembly = startSlice();
  assembly->addPartEnvelope(recordEnvelope(5, 100), 5, 1, false);
  // Record 5 need not be written yet: the first offer already put it among the packages that the
  // second is checked against.
  assembly->addPartEnvelope(recordEnvelope(5, 100), 5, 1, false);
  assembly->commitPendingEnvelopes(true);
  assembly->sync();
  // Progress counts offers, so a record that is passed over still moves it.
  EXPECT_EQ(status->progress(), 2);
  EXPECT_EQ(recordsOfSlice(*container, assembly->slice(), scribbleFolder(false)), (Records{{1, 5}}));
}

TEST_F(SliceAssembly, TheIndexAppearsAtTheFirstCloseAndIsRewrittenOnlyAfterTheInterval) {
  auto now = SlicePartAssembly::Clock::now();
  auto assembly = startSlice();
  // The lambda reads the local by reference, so adding to now moves the assembly's clock. It is in
  // place before the first close, which writes the first index.
  assembly->setClock([&] { return now; });
  auto writePart = [&](uint32_t number) {
    assembly->addPartEnvelope(recordEnvelope(number, 100), number, 1, false);
    assembly->commitPendingEnvelopes(true);
    assembly->sync();
  };
  writePart(1);
  EXPECT_EQ(indexOnDisk()->parts().size(), 1u);
  now += std::chrono::seconds(119);
  writePart(2);
  // At 119 s the interval of 120 s has not passed, so part 2 is on disk but not yet in the index.
  EXPECT_EQ(indexOnDisk()->parts().size(), 1u);
  now += std::chrono::seconds(2);
  writePart(3);
  Slice::Ref onDisk = indexOnDisk();
  // At 119 + 2 = 121 s the rewrite is due and names all three parts, including part 2, which the
  // earlier close left out.
  EXPECT_EQ(onDisk->parts().size(), 3u);
  // Every part the index names is on disk whole.
  container->validateSlice(*onDisk);
}

TEST_F(SliceAssembly, ARecordThatCannotBeTranscodedIsLeftOutAndFailsTheTransferOnce) {
  auto assembly = startSlice();
  auto bad = std::make_shared<SourceMallocEnvelope>(nullptr, std::make_shared<EnvelopeDataBuffer>(2), 2);
  bad->bytes()[0] = 0xff, bad->bytes()[1] = 0xff;  // too short for a record header
  assembly->addPartEnvelope(recordEnvelope(1, 100), 1, 1, false);
  assembly->addPartEnvelope(bad, 2, 1, false);
  assembly->addPartEnvelope(recordEnvelope(3, 100), 3, 1, false);
  assembly->commitPendingEnvelopes(true);
  EXPECT_EQ(raised([&] { assembly->sync(); }).name(), KLException::Data);
  // Record 3 was offered after the bad one and is still written: a record without a result is
  // skipped and does not stop the order of writing.
  EXPECT_EQ(recordsOfSlice(*container, assembly->slice(), scribbleFolder(false)), (Records{{1, 1}, {1, 3}}));
}

TEST_F(SliceAssembly, AResumedSliceGoesOnAfterItsPartsWithoutWritingTheirRecordsAgain) {
  {
    // The scope ends the first assembly, whose destructor waits for its queue, so the index is
    // read only after writing is over.
    auto first = startSlice();
    first->addPartEnvelope(recordEnvelope(1, 100), 1, 1, false);
    first->commitPendingEnvelopes(true);
    first->sync();
  }
  Slice::Ref resumed = indexOnDisk();
  container->validateSlice(*resumed);
  auto assembly = startSlice(resumed);
  // Record 1 is offered again on purpose. The resumed slice holds it, so it is passed over and
  // only 2 goes into the new part.
  for (uint32_t n : {1u, 2u}) assembly->addPartEnvelope(recordEnvelope(n, 100), n, 1, false);
  assembly->commitPendingEnvelopes(true);
  assembly->writeSliceIndex();
  // The first part took 00; 01 shows that numbering goes on instead of starting over.
  EXPECT_TRUE(fs::exists(temp.path() + "/Layers.klstack/slice_000003_scribble/000/01.data"));
  Slice::Ref onDisk = indexOnDisk();
  EXPECT_TRUE(onDisk->isEqual(*assembly->slice()));
  EXPECT_EQ(recordsOfSlice(*container, onDisk, scribbleFolder(false)), (Records{{1, 1}, {1, 2}}));
}

// Answers with one password, however often it is asked.
class PasswordDelegate : public RepositorySecurityDelegate {
 public:
  explicit PasswordDelegate(std::string password) : password_(std::move(password)) {}
  std::optional<std::string> securityAsksForPassword(RepositorySecurity&, PasswordRequestReason) override {
    return password_;
  }

 private:
  std::string password_;
};

// An archive's record goes to the stack copied as it is when the archive is encrypted
// (the container never holds what the key protects), re-encoded for the stack when not.
TEST_F(SliceAssembly, AnEncryptedArchivesRecordsReachTheContainerAsTheyAreStored) {
  constexpr const char* kPassword = "correct horse battery";
  // Few iterations make deriving the key quick. This count and the default keychain below are
  // process-wide, so both are set again at the end.
  RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
  // Without a keychain the password has to come from the delegate, and the result does not depend
  // on the machine's own entries.
  Keychain::setDefaultKeychain(std::make_shared<::kavrell::testing::NoKeychain>());
  ::kavrell::testing::ScopedEnvironment data("XDG_DATA_HOME", temp.path() + "/data");
  std::string text;
  while (text.size() < 32 * 1024) text += "PLAINTEXT-MARKER:" + std::to_string(text.size());
  const std::vector<uint8_t> block(text.begin(), text.end());
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "secret" : "plain";
    {
      auto package = RepositoryPackage::makeCreatingRepository(name, temp.path());
      package->prepareWithMode(PreparationMode::kCreateArchive);
      std::string password = kPassword;
      if (encrypted) package->security()->installEncryptionKeyWithLength(256, &password);
      package->finish();
      package->close();
    }
    auto package = RepositoryPackage::makeWithRepositoryPath(temp.path() + "/" + name);
    auto delegate = std::make_shared<PasswordDelegate>(kPassword);
    package->setSecurityDelegate(delegate);
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    const uint32_t number = package->writeData(block.data(), block.size());
    auto stored = package->packageStore()->packageSource()->envelopeNumber(number);
    const std::vector<uint8_t> storedBytes(stored->bytes(), stored->bytes() + stored->contentLength());

    // Both passes use session 3, so the parts of the first are removed, and a new container is
    // made that knows nothing of the folder removed here.
    fs::remove_all(temp.path() + "/Layers.klstack/slice_000003_scribble");
    container = testing::SizedFolderContainer::make(temp.path() + "/Layers.klstack", 0);
    auto assembly = startSlice();
    assembly->addPartEnvelope(stored, number, 1, false);
    assembly->commitPendingEnvelopes(true);
    assembly->sync();
    std::vector<uint8_t> written;
    std::shared_ptr<ContentPackage> decoded;
    std::optional<std::string> decodeFailure;
    container->processEnvelopeBatchesOfSlice(
        assembly->slice(), scribbleFolder(false), assembly->slice()->parts(), nullptr,
        [&](int, const std::vector<uint32_t>&, const std::vector<std::shared_ptr<SourceEnvelope>>& envelopes) {
          written.assign(envelopes[0]->bytes(), envelopes[0]->bytes() + envelopes[0]->contentLength());
          // Decoded without the archive's decoder. In the encrypted pass a throw is an accepted
          // outcome, so it is noted instead of ending the test.
          try {
            decoded = ContentPackage::decodePackageFromEnvelope(*envelopes[0], nullptr);
          } catch (const KLException& e) {
            decodeFailure = e.reason();
          }
        });
    if (encrypted) {
      EXPECT_EQ(written, storedBytes);
      // Three outcomes show that the content cannot be read without the key: decoding throws,
      // gives something other than a data record, or gives bytes other than block. Only getting
      // block back fails.
      EXPECT_TRUE(decodeFailure || !std::dynamic_pointer_cast<DataPackage>(decoded) ||
                  std::vector<uint8_t>(std::dynamic_pointer_cast<DataPackage>(decoded)->data(),
                                       std::dynamic_pointer_cast<DataPackage>(decoded)->data() +
                                           std::dynamic_pointer_cast<DataPackage>(decoded)->length()) != block);
    } else {
      EXPECT_NE(written, storedBytes);  // re-encoded with the stack's own profile
      auto record = std::dynamic_pointer_cast<DataPackage>(decoded);
      ASSERT_TRUE(record);
      EXPECT_EQ(std::vector<uint8_t>(record->data(), record->data() + record->length()), block);
    }
    package->finish();
    package->close();
  }
  Keychain::setDefaultKeychain(nullptr);
  RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
}

}  // namespace
}  // namespace kavrell
