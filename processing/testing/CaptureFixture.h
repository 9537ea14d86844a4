// A new, empty archive in a temporary folder with an empty folder "source" beside it, for
// the tests that capture real folders (testing::captureFolder) and look at what was stored.
#pragma once

#include <filesystem>
#include <string>

#include "processing/testing/CaptureDriver.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell::testing {

class CaptureFixture : public ArchiveFixture {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  void SetUp() override {
    ArchiveFixture::SetUp();
    std::filesystem::create_directories(source());
  }

  std::string archive() const { return archivePath(); }
  std::string source() const { return folder_.at("source"); }
  std::string at(const std::string& name) const { return source() + "/" + name; }

  CaptureResult capture(const CaptureOptions& options = {}) { return captureFolder(archive(), source(), options); }
};

}  // namespace kavrell::testing
