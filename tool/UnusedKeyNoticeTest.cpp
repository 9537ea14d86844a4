#include "tool/UnusedKeyNotice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

std::string securityFile(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         entries + "</dict></plist>\n";
}

// The answer follows the security file as the archive's own open reads it (a lost
// "encryption" entry with a recovery key left is still an encrypted archive), and the
// question never touches the scribble copy a writer may be making.
TEST(UnusedKeyNoticeTest, AnswersFromTheSecurityFileAndLeavesItsScribbleAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no security file
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"no security file", std::nullopt, false},
      {"identifier only", securityFile("<key>UUID</key><string>5C1D</string>"), false},
      {"encrypted", securityFile("<key>encryption</key><dict><key>data</key><true/></dict>"), true},
      {"data entry off", securityFile("<key>encryption</key><dict><key>data</key><false/></dict>"), false},
      {"recovery key left", securityFile("<key>recovery</key><dict/>"), true},
      {"all data encrypted left", securityFile("<key>encryption</key><dict><key>all</key><true/></dict>"), true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    testing::TemporaryFolder archive("notice");
    if (item.file) testing::writeFile(archive.at("security.plist"), *item.file);
    testing::writeFile(archive.at("security_scribble.plist"), "a writer's copy");
    EXPECT_EQ(UnusedKeyNotice::archiveShowsEncryption(archive.path()), item.encrypted);
    EXPECT_EQ(testing::readFile(archive.at("security_scribble.plist")), "a writer's copy");
  }

  testing::TemporaryFolder damaged("notice");
  testing::writeFile(damaged.at("security.plist"), securityFile("<key>encryption</key><string>x</string>"));
  EXPECT_THROW(UnusedKeyNotice::archiveShowsEncryption(damaged.path()), KLException);
}

}  // namespace
}  // namespace kavrell
