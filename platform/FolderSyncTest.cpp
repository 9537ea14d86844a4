/*
 * Checks the three sync forms against a real temporary folder, with faults injected through
 * FileCalls. Each check runs a sync inside failureOf, which turns a raised PlistError into a
 * value, and expectFailure then compares that value's name, reason and details. Failures of fsync
 * are injected, while failures of open come from a folder that really does not exist.
 */
#include "platform/FolderSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/FileCalls.h"
#include "platform/PlistValue.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

class FolderSyncTest : public ::testing::Test {
 protected:
  // The failure a sync raised (the platform alone raises PlistError); none when it passed.
  static std::optional<PlistError> failureOf(const std::function<void()>& sync) {
    try {
      sync();
    } catch (const PlistError& e) {
      return e;
    }
    return std::nullopt;
  }
  static void expectFailure(const std::optional<PlistError>& failure, const std::string& reason, int err,
                            const std::string& api, const std::string& path) {
    // A fatal assertion, because the lines below dereference the optional; it leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(failure) << "the failed sync was not raised";
    EXPECT_EQ(failure->name(), "IO");
    EXPECT_EQ(failure->reason(), reason);
    EXPECT_EQ(failure->details().at("POSIXErr").intValue(), err);
    EXPECT_EQ(*failure->details().at("API").string(), api);
    EXPECT_EQ(*failure->details().at("Path").string(), path);
  }

  TemporaryFolder folder_{"foldersync"};
};

// Each form raises the folder's failed sync with the errno and the folder's path, and
// passes when the sync succeeds.
TEST_F(FolderSyncTest, AFailedFolderSyncIsRaisedByEveryForm) {
  const std::string item = folder_.at("item");
  // Opened with the system call itself, since syncFolderAt expects a descriptor that its caller
  // owns and closes.
  const int open = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  struct Form {
    const char* name;
    std::function<void()> sync;
  };
  const Form forms[] = {
      {"by path", [&] { syncFolder(folder_.path(), "cannot sync archive folder"); }},
      {"open", [&] { syncFolderAt(open, folder_.path(), "cannot sync archive folder"); }},
      {"holding an item", [&] { syncFolderOf(item, "cannot sync archive folder"); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // Fresh for each form, so a fault set for one does not carry over to the next. It is declared
    // before the scoped object that refers to it and so outlives it.
    FaultyFileCalls calls;
    ScopedFileCalls installed(calls);
    // The passing run comes first, before the fault is set, which shows that the failure below
    // stems from the fault and not from the form itself.
    EXPECT_FALSE(failureOf(form.sync));
    calls.failSyncs(folder_.path(), EIO);
    expectFailure(failureOf(form.sync), "cannot sync archive folder", EIO, "fsync", folder_.path());
  }
  ::close(open);
}

TEST_F(FolderSyncTest, AFolderThatCannotBeOpenedIsRaised) {
  const std::string missing = folder_.at("missing");
  expectFailure(failureOf([&] { syncFolder(missing); }), kFolderSyncReason, ENOENT, "open", missing);
  // The item's path is cut to the missing folder, so the failure names that folder and not the
  // item.
  expectFailure(failureOf([&] { syncFolderOf(missing + "/item"); }), kFolderSyncReason, ENOENT, "open", missing);
}

}  // namespace
}  // namespace kavrell
