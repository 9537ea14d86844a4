#include "platform/FileExchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kavrell {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/exchange-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string at(const std::string& name) const { return path + "/" + name; }
};

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(FileExchange, SwapsTwoItems) {
  TempDir dir;
  writeFile(dir.at("a"), "A");
  writeFile(dir.at("b"), "B");
  int err = exchangeFiles(dir.at("a"), dir.at("b"));
  if (exchangeUnsupported(err)) GTEST_SKIP() << "file system cannot exchange";
  ASSERT_EQ(err, 0);
  EXPECT_EQ(readFile(dir.at("a")), "B");
  EXPECT_EQ(readFile(dir.at("b")), "A");

  EXPECT_EQ(exchangeFiles(dir.at("a"), dir.at("missing")), ENOENT);
  EXPECT_FALSE(exchangeUnsupported(ENOENT));
  EXPECT_EQ(readFile(dir.at("a")), "B");
}

TEST(FileExchange, RenameNoReplace) {
  TempDir dir;
  writeFile(dir.at("a"), "A");
  writeFile(dir.at("b"), "B");
  EXPECT_EQ(renameNoReplace(dir.at("a"), dir.at("b")), EEXIST);
  EXPECT_EQ(readFile(dir.at("b")), "B");
  EXPECT_EQ(renameNoReplace(dir.at("a"), dir.at("c")), 0);
  EXPECT_EQ(readFile(dir.at("c")), "A");
  EXPECT_EQ(renameNoReplace(dir.at("a"), dir.at("d")), ENOENT);
}

}  // namespace
}  // namespace kavrell
