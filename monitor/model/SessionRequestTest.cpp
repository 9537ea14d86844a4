/*
 * Checks how the request readers tell good dictionaries from damaged ones, calling them directly
 * on property lists built in place. Identifiers come first, since the readers depend on one, then
 * script requests, then bookmark and keychain requests. The script reader differs from the other
 * two: it still returns a request when something other than the identifier is damaged.
 */
#include "monitor/model/SessionRequest.h"

#include <gtest/gtest.h>

#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

namespace sr = session_request;

// The command name may itself hold dots, so "helper.repair.disk.17" gives 17, taken from the last
// part. An empty name, zero, a leading zero, a sign and a number too large for pid_t all give
// none.
TEST(SessionRequestTest, CommandIdentifiersNameAProcess) {
  const struct {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {{"helper.capture.4242", 4242},
               {"helper.repair.disk.17", 17},
               {"helper.capture.", std::nullopt},
               {"helper..12", std::nullopt},
               {"helper.capture.0", std::nullopt},
               {"helper.capture.012", std::nullopt},
               {"helper.capture.-5", std::nullopt},
               {"helper.capture.99999999999", std::nullopt},
               {"com.kavrell.monitor", std::nullopt}};
  for (const auto& check : cases) EXPECT_EQ(sr::processOfCommandIdentifier(check.text), check.pid) << check.text;
  // 7 + 300 + 3 makes 310 characters, over the kMaxIdentifierLength of 256, though the shape is
  // otherwise right.
  EXPECT_FALSE(sr::processOfCommandIdentifier("helper." + std::string(300, 'x') + ".12"));
}

TEST(SessionRequestTest, ScriptRequestsWithoutAUsablePathStillNameTheirCommand) {
  const PlistData path = KeyedArchiver::archivedData(PlistValue("/opt/scripts/pre.sh"), true);
  PlistDictionary good{{"CommandID", PlistValue("helper.capture.7")},
                       {"ScriptType", PlistValue(1u)},
                       {"ScriptPath", PlistValue(path)},
                       {"ScriptEnvironment", PlistValue(PlistDictionary{{"KL_ACTION", PlistValue("a")}})}};
  auto request = sr::commandScript(good);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->scriptPath, "/opt/scripts/pre.sh");
  EXPECT_EQ(request->scriptType, 1u);
  EXPECT_EQ(request->environment.at("KL_ACTION"), "a");

  const struct {
    const char* label;
    const char* key;
    PlistValue value;
  } damaged[] = {
      {"path not an archive", "ScriptPath", PlistValue(PlistData{0, 1})},
      {"relative path", "ScriptPath", PlistValue(KeyedArchiver::archivedData(PlistValue("pre.sh"), true))},
      {"path of another class", "ScriptPath", PlistValue(KeyedArchiver::archivedData(PlistValue(PlistArray{}), true))},
      {"type of text", "ScriptType", PlistValue("0")},
      {"negative type", "ScriptType", PlistValue(-1)},
      {"environment of numbers", "ScriptEnvironment", PlistValue(PlistDictionary{{"A", PlistValue(1)}})},
      {"environment name with =", "ScriptEnvironment", PlistValue(PlistDictionary{{"A=B", PlistValue("c")}})},
  };
  // Each case damages a fresh copy of the good request, so one fault is tried at a time. Whichever
  // key was damaged, the absent path marks the failure, and the kept identifier lets the caller
  // answer it.
  for (const auto& bad : damaged) {
    PlistDictionary userInfo = good;
    userInfo[bad.key] = bad.value;
    auto answer = sr::commandScript(userInfo);
    ASSERT_TRUE(answer) << bad.label;
    EXPECT_EQ(answer->commandID, "helper.capture.7") << bad.label;
    EXPECT_FALSE(answer->scriptPath) << bad.label;
  }
  // Without a text identifier there is nobody to answer, so the script reader gives none.
  good["CommandID"] = PlistValue(7);
  EXPECT_FALSE(sr::commandScript(good));
}

TEST(SessionRequestTest, BookmarkAndKeychainRequestsCheckTypesAndSizes) {
  EXPECT_TRUE(sr::bookmarkResolution({{"CommandID", PlistValue("helper.c.1")}, {"BookmarkData", PlistValue(PlistData{1})}}));
  EXPECT_FALSE(sr::bookmarkResolution({{"CommandID", PlistValue("helper.c.1")}, {"BookmarkData", PlistValue("x")}}));
  // One byte over the limit: 65537.
  EXPECT_FALSE(sr::bookmarkResolution(
      {{"CommandID", PlistValue("helper.c.1")}, {"BookmarkData", PlistValue(PlistData(sr::kMaxBookmarkSize + 1))}}));
  EXPECT_FALSE(sr::bookmarkResolution({{"BookmarkData", PlistValue(PlistData{1})}}));
  EXPECT_TRUE(sr::keychainPassword({{"CommandID", PlistValue("helper.c.1")}, {"Account", PlistValue("a")}}));
  EXPECT_FALSE(sr::keychainPassword({{"CommandID", PlistValue("helper.c.1")}, {"Account", PlistValue(1)}}));
  EXPECT_FALSE(sr::keychainPassword(
      {{"CommandID", PlistValue("helper.c.1")}, {"Account", PlistValue(std::string(sr::kMaxAccountLength + 1, 'a'))}}));
}

}  // namespace
}  // namespace kavrell
