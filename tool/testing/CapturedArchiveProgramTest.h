// A fixture for tests of the built `kavrell` program's maintenance verbs: an archive in
// the run's folder that the program itself created and captured a small tree into.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "platform/testing/TestSupport.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {

class CapturedArchiveProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  std::string archive() const { return run_.at("archive.varnia"); }
  std::string dataFile() const { return archive() + "/repository.data"; }

  // A text file and 300,000 random bytes (from `seed`) in a subfolder, captured once.
  void makeCapturedArchive(uint32_t seed = 11) {
    const std::string tree = run_.at("tree");
    std::filesystem::create_directories(tree + "/sub");
    writeFile(tree + "/a.txt", "hello");
    std::mt19937 random(seed);
    std::string bytes(300000, '\0');
    for (auto& byte : bytes) byte = char(random());
    writeFile(tree + "/sub/b.bin", bytes);
    ASSERT_TRUE(run_.run({"create", archive()}).exitedWith(0));
    ASSERT_TRUE(run_.run({"capture", archive(), tree}).exitedWith(0));
  }

  ProgramRun run_;
};

}  // namespace kavrell::testing
