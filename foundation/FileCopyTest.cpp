/*
 * Checks a FileCopy in its three situations: a copy that succeeds, one that raises, and one never
 * started. The tests use real files in a temporary folder and rely on the getters to wait for the
 * background queue, so they need no sleeps.
 */
#include "foundation/FileCopy.h"

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

class FileCopyTest : public ::testing::Test {
 protected:
  // Writes a file in the folder; answers its path.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = folder_ + "/" + name;
    writeFile(path, content);
    return path;
  }

  // Declared before folder_, which is initialised from it; members are initialised in order of
  // declaration.
  TemporaryFolder temporary_{"filecopy"};
  const std::string folder_ = temporary_.path();
};

TEST_F(FileCopyTest, CopiesAPathIntoAFolderUnderANewNameOverwriting) {
  std::string source = write("source", "content to copy");
  write("copy", "old content");
  auto copy = FileCopy::make(WBPath::pathWithPath(source), folder_, std::string("copy"));
  EXPECT_FALSE(copy->finished());
  copy->start();
  // Waits for the copy, so finished() is certain to be true on the next line.
  WBPathRef copied = copy->copiedFile();
  EXPECT_TRUE(copy->finished());
  ASSERT_TRUE(copy->successful());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->cPath(), folder_ + "/copy");
  EXPECT_EQ(readFile(folder_ + "/copy"), "content to copy");
}

TEST_F(FileCopyTest, FailedCopyKeepsItsExceptionAsResult) {
  auto missing = WBPath::pathWithPath(folder_ + "/no-such-file");
  // Neither the source nor the target folder exists, so the copy has to raise.
  auto copy = FileCopy::make(missing, folder_ + "/no-such-folder", std::string("copy"));
  copy->start();
  copy->blockUntilFinished();
  EXPECT_FALSE(copy->successful());
  EXPECT_EQ(copy->copiedFile(), nullptr);
  std::exception_ptr result = copy->result();
  ASSERT_NE(result, nullptr);
  try {
    std::rethrow_exception(result);
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
  }
}

TEST_F(FileCopyTest, UnstartedCopyAnswersAtOnce) {
  auto copy = FileCopy::make(WBPath::pathWithPath(write("a", "x")), std::nullopt, std::string("b"));
  // Would block for good if the getter waited for a copy that nobody started.
  EXPECT_EQ(copy->copiedFile(), nullptr);
  EXPECT_TRUE(copy->successful());
  EXPECT_FALSE(copy->finished());
}

}  // namespace
}  // namespace kavrell
