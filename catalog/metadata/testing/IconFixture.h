// An archive in a temporary folder for the icon tests, with the user's library pointed
// at the same folder (so the generic icon files are the test's own) and the metadata
// classes registered with the archive package.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "catalog/metadata/IconPackage.h"
#include "catalog/metadata/MetadataRegistration.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell::testing {

// Icon data of a size whose bytes follow from the seed.
inline std::vector<uint8_t> iconBytes(unsigned index, uint32_t seed) {
  std::mt19937 random(seed * 4 + index);
  std::vector<uint8_t> bytes(kIconDataLength[index]);
  for (auto& byte : bytes) byte = uint8_t(random());
  return bytes;
}
inline std::vector<uint8_t> bytesOf(const IconData& data) { return data ? *data : std::vector<uint8_t>(); }

class IconFixture : public ArchiveFixture {
 protected:
  void SetUp() override {
    registerMetadataClasses();
    ArchiveFixture::SetUp();
  }

  TemporaryFolder home_;
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", home_.path()};
};

}  // namespace kavrell::testing
