// Reindex and repair of an archive on a read-only medium end with the modify-access
// error when they open it for changing, before anything is written. The medium is a
// read-only bind mount of the archive's folder (the tests run as root, for whom file
// modes do not stop a write); where mounting is not allowed the test is skipped.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "commands/ReindexCommand.h"
#include "commands/RepairCommand.h"
#include "commands/testing/MaintenanceFixture.h"

namespace kavrell {
namespace {

using testing::MaintenanceTest;

// A read-only view of a folder at another path, for as long as this object lives.
class ReadOnlyBindMount {
 public:
  ReadOnlyBindMount(const std::string& folder, const std::string& at) : at_(at) {
    std::filesystem::create_directories(at);
    if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~ReadOnlyBindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyBindMount(const ReadOnlyBindMount&) = delete;
  ReadOnlyBindMount& operator=(const ReadOnlyBindMount&) = delete;

  // Empty when the read-only view is in place.
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

class ReadOnlyArchiveTest : public MaintenanceTest {};

TEST_F(ReadOnlyArchiveTest, ReindexAndRepairEndWithTheModifyAccessErrorAndWriteNothing) {
  writeFile("a", noise(200000, 1));
  writeFile("folder/b", noise(30000, 2));
  captureSource();
  const auto before = filesBelow(archive_);
  const std::string view = folder_.at("read-only") + "/archive";
  ReadOnlyBindMount mount(archive_, view);
  if (!mount.error().empty()) GTEST_SKIP() << "a read-only bind mount cannot be made here: " << mount.error();

  struct Case {
    const char* name;
    std::function<std::shared_ptr<RepositoryCommand>()> make;
  };
  const std::vector<Case> cases = {
      {"reindex", [] { return std::static_pointer_cast<RepositoryCommand>(ReindexCommand::make()); }},
      {"repair", [] { return std::static_pointer_cast<RepositoryCommand>(RepairCommand::make()); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto command = item.make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(view));
    const auto failure = runToEnd(command, std::chrono::seconds(120));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::IO);
    EXPECT_EQ(failure->reason(), "archive is on a read-only volume");
    EXPECT_EQ(filesBelow(archive_), before) << "the archive changed";
  }
}

}  // namespace
}  // namespace kavrell
