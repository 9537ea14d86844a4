// The stack audit over three layers cascaded into a real stack, in a folder and in an S3
// bucket of the local test server: a clean stack passes at every level with its log
// lines, and each kind of damage fails at the level that reads it, naming where.
#include "slicing/VerifyStackCommand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "foundation/HumanReadableString.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "commands/DeleteLayerCommand.h"
#include "repository/package/RecordFormat.h"
#include "slicing/CascadeCommand.h"
#include "slicing/testing/SliceRoundTripFixture.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackFileStream.h"
#include "stacks/StackState.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

enum class Back { Folder, S3 };

// A detail of a failure as text (numbers in decimal); empty when absent.
std::string detail(const KLException& e, const std::string& key) {
  auto found = e.details().find(key);
  if (found == e.details().end()) return {};
  if (found->second.isNumber()) return std::to_string(found->second.intValue());
  return found->second.stringValue();
}

class VerifyStackCommandTest : public testing::SliceRoundTripFixture, public ::testing::WithParamInterface<Back> {
 protected:
  void SetUp() override {
    if (GetParam() == Back::S3) KAVRELL_SKIP_WITHOUT_S3RVER();
    SliceRoundTripFixture::SetUp();
    if (GetParam() == Back::S3) server_ = std::make_unique<S3TestServer>();
    ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
    ASSERT_NO_FATAL_FAILURE(makeStack());
    auto cascade = CascadeCommand::make();
    cascade->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    cascade->setStack(std::string(kStack));
    std::optional<KLException> failure = runToEnd(cascade);
    ASSERT_FALSE(failure) << failure->what();
    slices_ = stack()->readStackState()->slices();
    ASSERT_EQ(slices_.size(), 3u);
  }

  StackConfiguration::Ref configuration() {
    if (GetParam() == Back::Folder) {
      auto config = StackURLConfiguration::makeWithDefaults();
      fs::create_directories(place_.at("Shelf.klstack"));
      config->setContainerPath(WBBookmarkPath::makeWithPath(place_.at("Shelf.klstack")));
      fs::remove(place_.at("Shelf.klstack"));
      return config;
    }
    auto config = StackS3ishConfiguration::makeWithDefaults(RepositoryPathReference::referenceToPath(archive()));
    config->setServiceKeyIdentifier(S3TestServer::kKeyIdentifier);
    config->setServiceAccessKey(S3TestServer::kSecretKey);
    config->setBucketName(S3TestServer::kBucket);
    config->setStackName("Shelf");
    config->setRegion("us-east-1");
    config->setEndpoint(server_->endpoint());
    return config;
  }

  void makeStack() {
    StackConfiguration::Ref config = configuration();
    config->setUUID(kStack);
    config->setName(std::string("Shelf"));
    const std::string file = archive() + "/" + StackConfiguration::filenameForIdentifier(kStack);
    config->writeToPath(WBPath::pathWithPath(file), true);
    saved_ = StackConfiguration::readFromURL(file, 0);
    ASSERT_TRUE(stack());
    stack()->createContainer();
  }

  // A new container object: its item tree is read afresh from storage.
  StackContainer::Ref stack() const { return saved_->makeContainer(); }

  std::shared_ptr<VerifyStackCommand> auditCommand(int32_t level) {
    auto command = VerifyStackCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
    command->setStack(std::string(kStack));
    command->setVerificationLevel(level);
    return command;
  }

  // The audit's failure, if any; its log lines in auditLog_.
  std::optional<KLException> audit(int32_t level) {
    const size_t start = log_.logger()->text().size();
    std::optional<KLException> failure = runToEnd(auditCommand(level));
    auditLog_ = log_.logger()->text().substr(start);
    return failure;
  }

  bool audited(const std::string& text) const { return auditLog_.find(text) != std::string::npos; }

  // The file of a slice's first part that holds metadata (meta) or file data.
  StackContainer::FileRef partFile(size_t slice, bool meta) {
    const Slice::Ref& chosen = slices_[slice - 1];
    for (size_t index = 0; index < chosen->parts().size(); ++index) {
      const SlicePart::Ref& part = chosen->parts()[index];
      if (part->meta() != meta || part->shared()) continue;
      // The items reach storage through their container: it stays while the test works.
      working_ = stack();
      auto folder = working_->folderForSlice(chosen->sessionNumber(), false);
      auto cluster = folder->folderNamed(StackContainer::clusterFolderNameForPartNumber(index));
      return cluster->fileNamed(StackContainer::clusterFileNameForPartNumber(index));
    }
    ADD_FAILURE() << "slice " << slice << " has no such part";
    return nullptr;
  }

  // Rewrites a part file through the container, so either back end is damaged alike.
  void rewrite(const StackContainer::FileRef& file, const std::function<void(PlistData&)>& change) {
    ASSERT_TRUE(file);
    PlistData bytes = file->startReading()->readRemaining();
    ASSERT_GT(bytes.size(), 16u);
    change(bytes);
    auto stream = file->startWriting();
    stream->write(std::make_shared<const PlistData>(bytes));
    stream->write(nullptr);
    stream->raiseException();
  }

  // Adds a record of slice `from` (of that type) to the sets of `to`'s part of the same
  // kind, and writes `to`'s index again; its part files stay as they were. The slice
  // still pairs with its layer when that layer holds the record too, or when the archive
  // no longer has that layer.
  void claimRecordOfSlice(size_t from, size_t to, int type, bool layerHoldsIt) {
    std::shared_ptr<BigPackageSet> held = BigPackageSet::make();
    if (layerHoldsIt) {
      withArchive(kCascadeMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
        held = repository->layerSet()->layers()[to - 1]->completePackageSet();
      });
    }
    StackContainer::Ref container = stack();
    auto folder = container->folderForSlice(slices_[to - 1]->sessionNumber(), false);
    Slice::Ref slice = container->readSliceInFolder(folder);
    uint32_t number = 0;
    slices_[from - 1]->enumerateAllPackageSets([&](int setType, const std::shared_ptr<BigPackageSet>& set) {
      if (setType != type || !set || number != 0) return;
      for (uint32_t candidate : set->allPackages()) {
        if ((!layerHoldsIt || held->containsPackage(candidate)) && !slice->slicePackageSet()->containsPackage(candidate)) {
          number = candidate;
          break;
        }
      }
    });
    ASSERT_NE(number, 0u) << "no record of type " << type << " to claim";
    for (const auto& part : slice->parts()) {
      if (part->shared() || part->meta() != (type != kPackageTypeData)) continue;
      // Listed at no length: the part's size, and so its file, stays as it was.
      part->addPackage(number, 0, type);
      container->writeSliceObjects(slice->asObjects(), folder);
      return;
    }
    ADD_FAILURE() << "no part to claim the record";
  }

  std::unique_ptr<S3TestServer> server_;
  StackConfiguration::Ref saved_;
  StackContainer::Ref working_;
  std::vector<Slice::Ref> slices_;
  std::string auditLog_;
};

TEST_P(VerifyStackCommandTest, ACleanStackPassesAtEveryLevelAndSaysWhatItChecked) {
  for (int32_t level = 0; level <= 2; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::optional<KLException> failure = audit(level);
    ASSERT_FALSE(failure) << failure->what() << " " << failure->description();
    EXPECT_TRUE(audited("Inspected container"));
    EXPECT_TRUE(audited("3 layers"));
    EXPECT_EQ(audited("Audited structure"), level >= 1);
    EXPECT_EQ(audited(" files"), level >= 1);
    EXPECT_EQ(audited(" folders"), level >= 1);
    EXPECT_EQ(audited(" records"), level >= 1);
    // An S3 container allows no full verification: the audit stops at the structure.
    const bool full = level == 2 && GetParam() == Back::Folder;
    EXPECT_EQ(audited("Audited data"), full);
    EXPECT_EQ(audited(VerifyStackCommand::kFullVerifyUnsupported), level == 2 && GetParam() == Back::S3);
  }
  EXPECT_EQ(auditCommand(1)->functionalDescriptionBrief(false), "Audit stack");
}

TEST_P(VerifyStackCommandTest, APartOneByteShortFailsTheInspectionNamingTheSlice) {
  rewrite(partFile(2, false), [](PlistData& bytes) { bytes.pop_back(); });
  std::optional<KLException> failure = audit(0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "missing parts or data");
  EXPECT_EQ(detail(*failure, "slice"), "2");
  EXPECT_FALSE(audited("Inspected container"));
}

TEST_P(VerifyStackCommandTest, AFlippedDataByteFailsOnlyTheFullAudit) {
  rewrite(partFile(2, false), [](PlistData& bytes) { bytes[bytes.size() / 2] ^= 0x40; });
  EXPECT_FALSE(audit(0));
  EXPECT_FALSE(audit(1));
  std::optional<KLException> full = audit(2);
  if (GetParam() == Back::S3) {
    EXPECT_FALSE(full) << full->what();
    return;
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name(), KLException::Data);
  EXPECT_EQ(detail(*full, "layer"), "2");
}

TEST_P(VerifyStackCommandTest, AFailureReadingTheThirdSliceNamesItsLayerAndDate) {
  rewrite(partFile(3, true), [](PlistData& bytes) { bytes[bytes.size() / 2] ^= 0x40; });
  EXPECT_FALSE(audit(0));
  std::optional<KLException> failure = audit(1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(detail(*failure, "layer"), "3");
  EXPECT_EQ(detail(*failure, "date"), stringWithReadableDurableDateTime(slices_[2]->sessionDate()));
  EXPECT_TRUE(audited("Inspected container"));
  EXPECT_FALSE(audited("Audited structure"));
}

TEST_P(VerifyStackCommandTest, AFolderRecordInTwoSlicesFailsADataRecordPasses) {
  // Shared data is how a slice refers to unchanged files: its layer holds the record too.
  ASSERT_NO_FATAL_FAILURE(claimRecordOfSlice(1, 3, kPackageTypeData, true));
  std::optional<KLException> shared = audit(1);
  EXPECT_FALSE(shared) << shared->what();

  // A slice whose layer was uncaptured pairs with nothing, so only the overlap is wrong.
  auto uncapture = DeleteLayerCommand::make();
  uncapture->setRepositoryRef(RepositoryPathReference::referenceToPath(archive()));
  uncapture->setLayerPicker(layers(3, 3));
  std::optional<KLException> uncaptured = runToEnd(uncapture);
  ASSERT_FALSE(uncaptured) << uncaptured->what();
  ASSERT_NO_FATAL_FAILURE(claimRecordOfSlice(1, 3, kPackageTypeDirectory, false));
  std::optional<KLException> overlap = audit(0);
  ASSERT_TRUE(overlap);
  EXPECT_EQ(overlap->reason(), "slice records overlap");
  EXPECT_EQ(detail(*overlap, "slice"), stringWithReadableDurableDateTime(slices_[2]->sessionDate()));
}

TEST_P(VerifyStackCommandTest, AnUnreadableSliceFolderFailsTheAuditNamingIt) {
  // A last slice left out of the state would leave the audit nothing to find; a middle
  // one would make the next slice read as missing its previous one.
  struct Case {
    const char* name;
    size_t slice;
    bool removed;
  };
  for (const Case& c : {Case{"last index garbled", 3, false}, Case{"middle index deleted", 2, true},
                        Case{"last index deleted", 3, true}}) {
    SCOPED_TRACE(c.name);
    partFile(c.slice, true);
    auto folder = working_->folderForSlice(slices_[c.slice - 1]->sessionNumber(), false);
    auto index = folder->fileNamed(StackContainer::kSliceIndexName);
    const PlistData kept = index->startReading()->readRemaining();
    auto write = [&](const PlistData& bytes) {
      auto stream = folder->promiseSubfileWithName(StackContainer::kSliceIndexName)->startWriting();
      stream->write(std::make_shared<const PlistData>(bytes));
      stream->write(nullptr);
      stream->raiseException();
    };
    if (c.removed) {
      index->remove();
    } else {
      write(PlistData(64, 0xA5));
    }
    std::optional<KLException> failure = audit(0);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), VerifyStackCommand::kUnreadableSlices);
    EXPECT_EQ(detail(*failure, "Folder"), folder->containerPath());
    EXPECT_TRUE(audited(folder->containerPath()));
    write(kept);
    ASSERT_FALSE(audit(0));
  }
}

TEST_P(VerifyStackCommandTest, ACancelDuringTheAgreementChecksEndsAtTheNextWait) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto command = auditCommand(0);
  command->setAgreementCheckHook([released] { released.wait(); });
  std::atomic<int> waits{0};
  command->setAgreementWaitHook([&] {
    if (++waits == 1) command->cancelFrom(1);
  });
  std::optional<KLException> failure = runToEnd(command);
  release->set_value();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel);
  EXPECT_EQ(waits.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stacks, VerifyStackCommandTest, ::testing::Values(Back::Folder, Back::S3),
                         [](const ::testing::TestParamInfo<Back>& info) {
                           return std::string(info.param == Back::Folder ? "Folder" : "S3");
                         });

}  // namespace
}  // namespace kavrell
