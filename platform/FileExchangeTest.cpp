/*
 * Exercises the atomic swap and the rename without replacement on real files, checking contents as
 * well as the errno answered.
 */
#include "platform/FileExchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

TEST(FileExchange, SwapsTwoItems) {
  TemporaryFolder dir("exchange");
  writeFile(dir.at("a"), "A");
  writeFile(dir.at("b"), "B");
  int err = exchangeFiles(dir.at("a"), dir.at("b"));
  // Only a file system without the operation skips the test; any other errno fails on the next
  // line.
  if (exchangeUnsupported(err)) GTEST_SKIP() << "file system cannot exchange";
  ASSERT_EQ(err, 0);
  EXPECT_EQ(readFile(dir.at("a")), "B");
  EXPECT_EQ(readFile(dir.at("b")), "A");

  // A failed exchange must leave a as it was, still holding B from the swap.
  EXPECT_EQ(exchangeFiles(dir.at("a"), dir.at("missing")), ENOENT);
  EXPECT_FALSE(exchangeUnsupported(ENOENT));
  EXPECT_EQ(readFile(dir.at("a")), "B");
}

TEST(FileExchange, RenameNoReplace) {
  TemporaryFolder dir("exchange");
  writeFile(dir.at("a"), "A");
  writeFile(dir.at("b"), "B");
  EXPECT_EQ(renameNoReplace(dir.at("a"), dir.at("b")), EEXIST);
  EXPECT_EQ(readFile(dir.at("b")), "B");
  EXPECT_EQ(renameNoReplace(dir.at("a"), dir.at("c")), 0);
  EXPECT_EQ(readFile(dir.at("c")), "A");
  // The rename before this moved a away, so now the source is missing.
  EXPECT_EQ(renameNoReplace(dir.at("a"), dir.at("d")), ENOENT);
}

}  // namespace
}  // namespace kavrell
