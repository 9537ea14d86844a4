/*
 * Checks the open request from its making to its use: arguments and a working folder become a
 * request, the request survives encoding and decoding, and delivery calls the client's hooks. Bad
 * arguments must throw the usage error, while damaged bytes must decode to nothing and leave a log
 * line. The delivery test records the hook calls in local vectors, so no document is really
 * opened.
 */
#include "desktop/app/model/OpenRequest.h"

#include <gtest/gtest.h>

#include "foundation/testing/TestSupport.h"
#include "platform/PreferencesStore.h"
#include "platform/PropertyList.h"

namespace kavrell {
namespace {

using Args = std::vector<std::string>;

TEST(OpenRequestTest, ArgumentsBecomeARequestWithAbsolutePaths) {
  // Relative paths are joined to the folder and all are normalized: x/../y under /home/u becomes
  // /home/u/y, and /abs/z/ loses its trailing slash.
  const OpenRequest request = OpenRequest::fromArguments(
      {"--search", "a b", "--action", "1", "--item", "x/../y", "--item", "/abs/z/", "--line", "3.4", "a.varnia",
       "/b/./c.log"},
      "/home/u");
  EXPECT_EQ(request.searchText, "a b");
  EXPECT_EQ(request.actionCode, 1);
  EXPECT_EQ(request.items, (Args{"/home/u/y", "/abs/z"}));
  EXPECT_EQ(request.lineText, "3.4");
  EXPECT_EQ(request.paths, (Args{"/home/u/a.varnia", "/b/c.log"}));
  // With no arguments the folder alone leaves no trace: the request equals a default one.
  EXPECT_EQ(OpenRequest::fromArguments({}, "/w"), OpenRequest{});
}

TEST(OpenRequestTest, BadArgumentsGiveTheUsage) {
  // Besides unknown options and missing values, this covers numbers with trailing letters or too
  // big for an int, an item without an action, and an empty path.
  const std::vector<Args> bad = {{"--help"},          {"-x", "a"},         {"--search"},         {"--action", "x"},
                                 {"--action", "1x"},   {"--action", "99999999999"}, {"--item", "/a"},
                                 {"--action"},         {"--line"},          {""}};
  for (const auto& arguments : bad) {
    try {
      OpenRequest::fromArguments(arguments, "/w");
      // Reached only when nothing was thrown; the first argument then names the case.
      ADD_FAILURE() << "accepted " << (arguments.empty() ? "" : arguments[0]);
    } catch (const OpenRequestUsageError& e) {
      EXPECT_STREQ(e.what(),
                   "usage: kavrell-client [--search TEXT] [--action N [--item PATH]...] [--line ID] [PATH...]");
    }
  }
  EXPECT_EQ(OpenRequestUsageError::kExitStatus, 2);
}

TEST(OpenRequestTest, RoundTrip) {
  OpenRequest request;
  // The values sit at the edges: a space and a non-ASCII letter in a path, an empty search text, a
  // negative action code.
  request.paths = {"/a/b.varnia", "/c d/é.log"};
  request.searchText = "";
  request.actionCode = -3;
  request.items = {"/i"};
  request.lineText = "1.2";
  EXPECT_EQ(OpenRequest::decode(request.encode()), request);
  EXPECT_EQ(OpenRequest::decode(OpenRequest{}.encode()), OpenRequest{});
}

TEST(OpenRequestTest, DamagedRequestsAreIgnoredWithALogLine) {
  // The capture must be in place before the first decode, since its text is searched at the end.
  testing::SharedCaptureLogr log;
  auto binary = [](const PlistValue& value) { return dataFromPropertyList(value, PropertyListFormat::Binary); };
  // The cases run from bytes that are no binary property list, through well-formed ones with a
  // wrong root or value kind, to a number beyond 32 bits (1 << 40) and a buffer one byte over the
  // limit.
  const std::vector<std::pair<const char*, PlistData>> damaged = {
      {"empty", {}},
      {"garbage", {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}},
      {"xml", dataFromPropertyList(PlistDictionary{}, PropertyListFormat::XML)},
      {"array", binary(PlistArray{})},
      {"relative path", binary(PlistDictionary{{"paths", PlistArray{"rel"}}})},
      {"path of another kind", binary(PlistDictionary{{"paths", PlistArray{1}}})},
      {"paths not a list", binary(PlistDictionary{{"paths", "/a"}})},
      {"action too large", binary(PlistDictionary{{"action", int64_t(1) << 40}})},
      {"action a text", binary(PlistDictionary{{"action", "4"}})},
      {"search a number", binary(PlistDictionary{{"stxt", 4}})},
      {"too large", PlistData(OpenRequest::kMaxEncodedSize + 1, 0)},
  };
  for (const auto& [name, bytes] : damaged) EXPECT_EQ(OpenRequest::decode(bytes), std::nullopt) << name;
  log.logger()->flush();
  EXPECT_NE(log.logger()->text().find("Ignored a damaged open request"), std::string::npos);
}

TEST(OpenRequestTest, DeliverGivesEachPathItsParameters) {
  std::vector<std::string> opened;
  ClientLaunchHooks hooks;
  hooks.openDocument = [&](const std::string& path) { opened.push_back(path); };
  std::vector<std::pair<std::string, int>> flagged;
  hooks.flagSpecialOpen = [&](const std::string& path, int code, const PlistValue&) { flagged.push_back({path, code}); };
  testing::TemporaryFolder folder;
  auto preferences = std::make_shared<WBUserPreferences>(
      std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("u"), folder.at("l")}));
  ClientDelegate delegate(preferences, hooks, nullptr, nullptr);
  OpenRequest request = OpenRequest::fromArguments({"--action", "4", "a.varnia", "b.txt"}, "/w");
  request.deliver(delegate);
  EXPECT_EQ(opened, (Args{"/w/a.varnia", "/w/b.txt"}));
  // Action 4 reaches only the .varnia path, though both paths were opened.
  EXPECT_EQ(flagged, (std::vector<std::pair<std::string, int>>{{"/w/a.varnia", 4}}));
}

}  // namespace
}  // namespace kavrell
