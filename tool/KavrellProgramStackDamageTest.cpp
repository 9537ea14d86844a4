// The built `kavrell` program over a damaged stack: a lost archive rebuilt from its stack
// (the new archive made as the client makes it, then `cascade <new> -s Offsite --restore`)
// restores what the stack still holds whole and ends with status 4, naming every slice
// whose layer it could not restore; the audit of the damaged stack (`verify -s`) fails.
// Folder stacks of four slices and stacks of three in the local S3 test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "foundation/WBBookmarkPath.h"
#include "foundation/WBPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackArchiveRecovery.h"
#include "slicing/StackModelSupport.h"
#include "stacks/Slice.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"
#include "stacks/StackURLContainer.h"
#include "stacks/s3/S3Client.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3TestServer.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

namespace fs = std::filesystem;

const char* const kStackID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

enum class Kind { Folder, S3 };
enum class Damage {
  MiddleSliceFolderGone,
  LastDataPartGone,
  LastDataPartOneByteShort,
  IndexOfAnotherSlice,
  LastDataObjectGone,
  LastIndexAndFirstPartGone,
};

struct StackDamage {
  const char* name;
  Kind kind;
  Damage damage;
  size_t restored;             // the layers the revert brings back, the oldest first
  std::vector<size_t> named;   // the slices (from 0) named as left in the stack
};

void PrintTo(const StackDamage& c, std::ostream* os) { *os << c.name; }

class KavrellProgramStackDamageTest : public ::testing::TestWithParam<StackDamage> {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    installStackModelSupport();
  }

  void SetUp() override {
    if (GetParam().kind == Kind::S3) {
      KAVRELL_SKIP_WITHOUT_S3RVER();
      server_ = std::make_unique<S3TestServer>();
    }
  }

  std::string archive() const { return run_.at("archive.varnia"); }
  std::string rebuilt() const { return run_.at("elsewhere/rebuilt.varnia"); }
  std::string stackFolder() const { return run_.at("Offsite.klstack"); }
  size_t layerCount() const { return GetParam().kind == Kind::Folder ? 4 : 3; }

  // Layers that each add a file of their own bytes, cascaded into the stack.
  void makeStack() {
    const std::string tree = run_.at("tree");
    fs::create_directories(tree);
    ASSERT_TRUE(run_.run({"create", archive()}).exitedWith(0));
    std::mt19937 random(68);
    for (size_t layer = 1; layer <= layerCount(); ++layer) {
      std::string bytes(40000, '\0');
      for (auto& byte : bytes) byte = char(random());
      writeFile(tree + "/layer-" + std::to_string(layer) + ".bin", bytes);
      ASSERT_TRUE(run_.run({"capture", archive(), tree}).exitedWith(0));
    }
    StackConfiguration::Ref config;
    if (GetParam().kind == Kind::Folder) {
      // A bookmark is made of a folder that exists; the container makes it again.
      fs::create_directories(stackFolder());
      auto folder = StackURLConfiguration::makeWithDefaults();
      folder->setContainerPath(WBBookmarkPath::makeWithPath(stackFolder()));
      fs::remove(stackFolder());
      config = folder;
    } else {
      auto s3 = StackS3ishConfiguration::makeWithDefaults(nullptr);
      s3->setServiceKeyIdentifier(S3TestServer::kKeyIdentifier);
      s3->setServiceAccessKey(S3TestServer::kSecretKey);
      s3->setBucketName(S3TestServer::kBucket);
      s3->setStackName("Layers");
      s3->setRegion("us-east-1");
      s3->setEndpoint(server_->endpoint());
      config = s3;
    }
    config->setUUID(kStackID);
    config->setName(std::string("Offsite"));
    const std::string file = archive() + "/" + StackConfiguration::filenameForIdentifier(kStackID);
    config->writeToPath(WBPath::pathWithPath(file), true);
    // Read back, the configuration knows its archive and so makes its container.
    config_ = StackConfiguration::readFromURL(file, 0);
    ASSERT_TRUE(config_);
    StackContainer::Ref container = config_->makeContainer();
    ASSERT_TRUE(container);
    container->createContainer();
    const ProgramResult cascade = run_.run({"cascade", archive()});
    ASSERT_TRUE(cascade.exitedWith(0)) << cascade.describe();
    for (const auto& slice : config_->makeContainer()->readStackState()->slices()) {
      folders_.push_back(StackContainer::sliceFolderNameForSession(slice->sessionNumber()));
    }
    ASSERT_EQ(folders_.size(), layerCount());
  }

  // A slice's files (folder stack) or objects (S3), each with its size.
  std::vector<std::pair<std::string, int64_t>> filesOf(size_t slice) {
    std::vector<std::pair<std::string, int64_t>> files;
    if (GetParam().kind == Kind::Folder) {
      for (const auto& entry : fs::recursive_directory_iterator(stackFolder() + "/" + folders_[slice])) {
        if (entry.is_regular_file()) files.emplace_back(entry.path().string(), int64_t(entry.file_size()));
      }
    } else {
      S3Client(server_->clientConfig()).listAllObjects("Layers.klstack/" + folders_[slice] + "/", [&](const S3ListPage& page) {
        for (const auto& object : page.objects) files.emplace_back(object.key, object.size);
      });
    }
    return files;
  }

  // The slice's largest part: its data.
  std::string dataPartOf(size_t slice) {
    auto files = filesOf(slice);
    std::erase_if(files, [](const auto& file) { return file.first.find(".data") == std::string::npos; });
    EXPECT_GE(files.size(), 3u) << "session, metadata and data parts";
    return std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  }

  void deleteObjects(const std::vector<std::string>& keys) { S3Client(server_->clientConfig()).deleteObjects(keys); }

  void damage() {
    const std::string last = stackFolder() + "/" + folders_.back();
    switch (GetParam().damage) {
      case Damage::MiddleSliceFolderGone:
        fs::remove_all(stackFolder() + "/" + folders_[1]);
        break;
      case Damage::LastDataPartGone:
        fs::remove(dataPartOf(folders_.size() - 1));
        break;
      case Damage::LastDataPartOneByteShort: {
        const std::string part = dataPartOf(folders_.size() - 1);
        fs::resize_file(part, fs::file_size(part) - 1);
        break;
      }
      case Damage::IndexOfAnotherSlice:
        // A sync conflict resolved the wrong way: the second slice's folder holds the
        // third's index.
        fs::copy_file(stackFolder() + "/" + folders_[2] + "/slice.index",
                      stackFolder() + "/" + folders_[1] + "/slice.index", fs::copy_options::overwrite_existing);
        break;
      case Damage::LastDataObjectGone:
        deleteObjects({dataPartOf(folders_.size() - 1)});
        break;
      case Damage::LastIndexAndFirstPartGone: {
        const std::string prefix = "Layers.klstack/" + folders_.back() + "/";
        deleteObjects({prefix + "slice.index", prefix + "000/00.data"});
        break;
      }
    }
  }

  // The archive is lost; a new one is made from the stack, as the client makes it, and
  // the stack is connected to it.
  void rebuildTheArchive() {
    StackContainer::Ref container = config_->makeContainer();
    fs::remove_all(archive());
    fs::create_directories(fs::path(rebuilt()).parent_path());
    StackArchiveRecovery(container).createArchive(rebuilt());
    config_->writeToPath(WBPath::pathWithPath(rebuilt() + "/" + StackConfiguration::filenameForIdentifier(kStackID)),
                         true);
  }

  size_t rebuiltLayers() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(rebuilt());
    package->prepareWithMode(PreparationMode::kRestore);
    const size_t count = package->layerSet()->layers().size();
    package->close();
    return count;
  }

  ProgramRun run_;
  std::unique_ptr<S3TestServer> server_;
  StackConfiguration::Ref config_;
  std::vector<std::string> folders_;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, KavrellProgramStackDamageTest,
    ::testing::Values(
        StackDamage{"MiddleSliceFolderGone", Kind::Folder, Damage::MiddleSliceFolderGone, 1, {2, 3}},
        StackDamage{"LastDataPartGone", Kind::Folder, Damage::LastDataPartGone, 3, {3}},
        StackDamage{"LastDataPartOneByteShort", Kind::Folder, Damage::LastDataPartOneByteShort, 3, {3}},
        StackDamage{"IndexOfAnotherSlice", Kind::Folder, Damage::IndexOfAnotherSlice, 1, {1, 2, 3}},
        StackDamage{"S3LastDataObjectGone", Kind::S3, Damage::LastDataObjectGone, 2, {2}},
        StackDamage{"S3LastIndexAndFirstPartGone", Kind::S3, Damage::LastIndexAndFirstPartGone, 2, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(KavrellProgramStackDamageTest, TheRevertNamesEveryLayerItLeavesInTheStack) {
  const StackDamage& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(makeStack());
  ASSERT_NO_FATAL_FAILURE(damage());

  const ProgramResult audit = run_.run({"verify", archive(), "-s", "Offsite"});
  EXPECT_TRUE(audit.exitedWith(2)) << audit.describe();

  ASSERT_NO_FATAL_FAILURE(rebuildTheArchive());
  const ProgramResult revert = run_.run({"cascade", rebuilt(), "-s", "Offsite", "--restore"});
  EXPECT_TRUE(revert.exitedWith(4)) << revert.describe();
  EXPECT_NE(revert.err.find("layers left in the stack"), std::string::npos) << revert.describe();
  for (size_t slice = 0; slice < folders_.size(); ++slice) {
    const bool named = std::find(c.named.begin(), c.named.end(), slice) != c.named.end();
    EXPECT_EQ(revert.err.find(folders_[slice]) != std::string::npos, named) << folders_[slice] << "\n" << revert.describe();
  }
  EXPECT_EQ(rebuiltLayers(), c.restored);
  const ProgramResult verify = run_.run({"verify", rebuilt()});
  EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
}

}  // namespace
}  // namespace kavrell::testing
