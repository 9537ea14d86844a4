// A finish whose commit fails part way through the component files: close promotes none
// of the action's copies, so the archive stays as the last successful action left it
// (records, layers, sequences) and the next open mends the data file and goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/FileCalls.h"
#include "platform/testing/ForwardingFileCalls.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/testing/LayerIndexTestSupport.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::makeLayer;
using testing::summaryOf;

// Fails the header write (position 0) of one named file once armed; forwards the rest.
class HeaderWriteFault : public testing::ForwardingFileCalls {
 public:
  explicit HeaderWriteFault(std::string name) : name_(std::move(name)) {}
  void arm() { armed_ = true; }
  bool fired() const { return fired_; }

  int open(const char* path, int flags, mode_t mode) override {
    int fd = real().open(path, flags, mode);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd >= 0) names_[fd] = std::filesystem::path(path).filename().string();
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.erase(fd);
    }
    return real().close(fd);
  }
  ssize_t pwrite(int fd, const void* data, size_t length, off_t position) override {
    if (position == 0 && armed_ && !fired_ && nameOf(fd) == name_) {
      fired_ = true;
      errno = EIO;
      return -1;
    }
    return real().pwrite(fd, data, length, position);
  }

 private:
  std::string nameOf(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = names_.find(fd);
    return found == names_.end() ? std::string() : found->second;
  }

  std::string name_;
  std::mutex mutex_;
  std::map<int, std::string> names_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
};

class FailedFinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    // A first action: one layer and one data block, committed.
    package = openForCapture();
    package->layerSet()->addNewLayer(makeLayer(*package, {.session = 2, .folders = 2}));
    const auto block = bytes(1);
    package->writeData(block.data(), block.size());
    package->finish();
    package->close();
  }

  std::string archivePath() const { return folder_.at("archive"); }
  RepositoryPackage::Ref openForCapture() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    return package;
  }
  static std::vector<uint8_t> bytes(uint8_t seed) {
    std::vector<uint8_t> block(6000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(seed * 31 + i * 7 + (i >> 5));
    return block;
  }
  // The index files (the data file is changed in place and mended at the next open).
  std::map<std::string, std::string> indexFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(archivePath())) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".index") files[name] = testing::readFile(entry.path().string());
    }
    return files;
  }
  std::vector<std::string> scribbles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archivePath())) {
      const std::string name = entry.path().filename().string();
      if (name.find("_scribble") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  struct State {
    std::vector<std::string> layers;
    uint64_t records = 0;
  };
  State state() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::kRestore);
    State s;
    for (const auto& layer : package->layerSet()->layers()) s.layers.push_back(summaryOf(layer));
    s.records = package->packageIndex()->countPackages();
    package->close();
    return s;
  }

  testing::TemporaryFolder folder_;
};

// The index files are committed layer index first, data file last; the failing header
// write stops the commit before, between or after the others.
TEST_F(FailedFinishTest, APartialCommitIsNeverPromoted) {
  const char* failing[] = {"layer_scribble.index", "fill_scribble.index",
                           "package_scribble.index", "repository.data"};
  const auto before = state();
  const auto files = indexFiles();
  ASSERT_EQ(before.layers.size(), 1u);
  for (const char* name : failing) {
    SCOPED_TRACE(name);
    const auto block = bytes(2);
    RepositoryPackage::Ref package;
    {
      HeaderWriteFault fault(name);
      ScopedFileCalls installed(fault);
      package = openForCapture();
      package->layerSet()->addNewLayer(makeLayer(*package, {.session = 4}));
      package->writeData(block.data(), block.size());
      fault.arm();
      EXPECT_THROW(package->finish(), KLException);
      EXPECT_TRUE(fault.fired());
      EXPECT_THROW(package->finish(), KLException);  // nothing of it is committed later either
      EXPECT_NO_THROW(package->close());
    }
    EXPECT_EQ(scribbles(), std::vector<std::string>());
    EXPECT_EQ(indexFiles(), files);

    const auto after = state();
    EXPECT_EQ(after.layers, before.layers);
    EXPECT_EQ(after.records, before.records);

    // The archive opens for the next action and goes on from the last committed state:
    // the block of the failed action is written anew, the committed one is found.
    package = openForCapture();
    uint64_t written = 0;
    package->writeData(bytes(1).data(), bytes(1).size(), &written);
    EXPECT_EQ(written, 0u);
    package->writeData(block.data(), block.size(), &written);
    EXPECT_GT(written, 0u);
    package->setAbandon(true);
    package->close();
    EXPECT_EQ(indexFiles(), files);
  }
}

}  // namespace
}  // namespace kavrell
