// A new, empty archive in a temporary folder for the tests of the archive package, with
// helpers to open it for captures, look at its files and read its data records.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"
#include "repository/package/DataPackage.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell::testing {

class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto package = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
  }
  std::string archivePath() const { return folder_.at("archive"); }
  std::string pathOf(const std::string& name) const { return folder_.at("archive/" + name); }
  bool exists(const std::string& name) const { return ::access(pathOf(name).c_str(), F_OK) == 0; }
  uint64_t fileSize(const std::string& name) const {
    struct stat info {};
    return ::stat(pathOf(name).c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(archivePath()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& name : listing()) files[name] = testing::readFile(pathOf(name));
    return files;
  }
  // The files of the archive at path but its lock files, which every open rewrites.
  static std::map<std::string, std::string> filesOf(const std::string& path) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      const std::string name = entry.path().filename().string();
      if (name.find("owner") == std::string::npos) files[name] = testing::readFile(entry.path().string());
    }
    return files;
  }
  // Names the files that differ (their bytes would fill the screen).
  static void expectSameFiles(const std::map<std::string, std::string>& expected,
                              const std::map<std::string, std::string>& got) {
    for (const auto& [name, bytes] : expected) {
      auto it = got.find(name);
      EXPECT_TRUE(it != got.end() && it->second == bytes) << name << " differs";
    }
    for (const auto& [name, bytes] : got) EXPECT_TRUE(expected.count(name)) << "new file " << name;
  }
  // Damages the data file on disk: flips the bits of `mask` in the byte at `position`.
  void flipDataByte(uint64_t position, uint8_t mask = 0x20) const {
    std::fstream file(pathOf("repository.data"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(std::streamoff(position));
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(std::streamoff(position));
    byte = char(byte ^ mask);
    file.write(&byte, 1);
  }
  RepositoryPackage::Ref openForCapture() const {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    return package;
  }
  static std::vector<uint8_t> randomBlock(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> block(size);
    for (auto& byte : block) byte = uint8_t(random());
    return block;
  }
  static std::vector<uint8_t> readBlock(RepositoryPackage& package, uint32_t number) {
    auto record = std::dynamic_pointer_cast<DataPackage>(
        package.packageStore()->packageSource()->package(number, kPackageTypeData));
    if (!record) return {};
    return std::vector<uint8_t>(record->data(), record->data() + record->length());
  }

  testing::TemporaryFolder folder_;
};

}  // namespace kavrell::testing
